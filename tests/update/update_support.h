#pragma once
// Release files for the update tests: zip archives made with libzip and detached Ed25519 signatures made
// with the test key, as a release is made.
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "update/test_key.h"

namespace vt::test {

using zipEntries = std::vector<std::pair<std::string, std::string>>;

// A zip archive of the entries (a name ending in "/" is a folder), in order.
inline std::string makeZip(const zipEntries& entries) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantor-zip-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  ::close(fd);
  std::filesystem::remove(tmpl);
  int err = 0;
  zip_t* z = zip_open(tmpl.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (auto& [name, data] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  std::ifstream f(tmpl, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove(tmpl);
  return out;
}

// The Base64 text of the Ed25519 signature of `data` under the test key.
inline std::string signWithTestKey(const std::string& data) {
  BIO* bio = BIO_new_mem_buf(VANTOR_TEST_UPDATE_PRIVATE_PEM, -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  unsigned char b64[128];
  int n = EVP_EncodeBlock(b64, sig, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "\n";
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace vt::test
