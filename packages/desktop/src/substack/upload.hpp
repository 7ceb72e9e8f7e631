#pragma once
// A note draft with an image: the image goes into an off-screen `poster` page in chunks, the page checks
// their joined length, then uploads the image, registers it as an attachment and creates the draft.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "queue.hpp"
#include "shell/app.hpp"

namespace substack {

inline constexpr std::size_t UPLOAD_CHUNK_SIZE = 1'000'000;
// The beginning of both time-out texts of the upload: its script was running when the answer failed to come.
inline constexpr std::string_view UPLOAD_TIMEOUT_PREFIX = "Image upload timed out";

// "data:" + MIME type + ";base64," + the bytes in standard Base64.
std::string make_data_uri(const queue::MediaResultRaw &image);
// Consecutive chunks of at most UPLOAD_CHUNK_SIZE bytes; none for an empty text.
std::vector<std::string_view> split_chunks(std::string_view data);
// The number after "READY:": an unsigned decimal with an optional "+"; anything else reads as 0.
std::uint64_t parse_ready_length(std::string_view text);
// The page script that uploads `window._imgData`, registers the attachment and creates the draft.
std::string build_upload_script(const std::string &document_json, const std::string &trigger_at);

std::expected<std::int64_t, std::string> upload_and_create_draft(shell::App &app,
                                                                 const queue::MediaResultRaw &image,
                                                                 const nlohmann::json &document,
                                                                 const std::string &trigger_at);

}  // namespace substack
