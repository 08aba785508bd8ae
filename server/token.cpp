#include "server/token.hpp"

#include <openssl/evp.h>

#include <string>

namespace server {

std::string formToken(std::time_t now) {
  const std::string decimal = std::to_string(static_cast<long long>(now));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(decimal.data(), decimal.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace server
