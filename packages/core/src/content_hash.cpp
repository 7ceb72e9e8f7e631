// The content fingerprint, in a file of its own: only programs that fingerprint notes (the desktop
// program) then load the crypto library, and the tool server starts without it.
#include <openssl/evp.h>

#include <array>

#include "quenlark_core/note.hpp"

namespace quenlark_core {

std::string compute_content_hash(std::string_view body, std::string_view scheduled_at) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, body.data(), body.size());
  EVP_DigestUpdate(ctx, "|", 1);
  EVP_DigestUpdate(ctx, scheduled_at.data(), scheduled_at.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &length);
  EVP_MD_CTX_free(ctx);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (std::size_t i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace quenlark_core
