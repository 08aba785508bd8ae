#include "server/token.hpp"

#include <openssl/evp.h>

#include <string>

#include "util/per_second.hpp"

namespace server {
namespace {

std::string digestHex(std::time_t now) {
  // Fetched once: an implicit fetch per digest looks the algorithm up in
  // libcrypto's provider store every time. The library's, so once per process.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const std::string decimal = std::to_string(static_cast<long long>(now));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(decimal.data(), decimal.size(), digest, &size, md5, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::string formToken(std::time_t now) {
  // The token is a pure function of the second.
  return util::OncePerSecond<digestHex>(now);
}

}  // namespace server
