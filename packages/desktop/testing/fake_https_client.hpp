#pragma once
// A scripted HTTPS client: records every request and answers the status (or transport failure) it is set to.

#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "shell/https_client.hpp"

class FakeHttpsClient final : public https::Client {
 public:
  struct Request {
    std::string url;
    https::Headers headers;
  };

  void answer(std::expected<int, std::string> status) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(status);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::expected<int, std::string> get(const std::string &url, const https::Headers &headers) override {
    std::lock_guard lock(mutex_);
    requests_.push_back({url, headers});
    return answer_;
  }

 private:
  mutable std::mutex mutex_;
  std::expected<int, std::string> answer_ = 200;
  std::vector<Request> requests_;
};
