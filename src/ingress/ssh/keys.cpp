/*
 * Turns OpenSSH public key lines and private key files into shared handles on libssh keys, and
 * derives the wire blob and fingerprint from such a handle. Both loaders check the text first, let
 * libssh import it, then adopt the raw pointer before their last check, so a rejected key is freed
 * on return. Failures are fixed texts that carry neither the path nor libssh's own message.
 */
#include "ingress/ssh/keys.hpp"

#include <libssh/libssh.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdio>
#include <vector>

#include "base/base64.hpp"

namespace qor::ingress::ssh {

namespace {

struct KeyFree {
  void operator()(ssh_key_struct* key) const { ssh_key_free(key); }
};

// A passphrase is never asked for: an encrypted key fails to load.
int refuse_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }

bool blank(char c) { return c == ' ' || c == '\t'; }

// Private key files are small; anything larger is not one.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

}  // namespace

// The null test keeps a failed import from creating a control block that would later hand null to
// the deleter.
Key Key::adopt(ssh_key_struct* key) {
  Key out;
  if (key != nullptr) out.key_ = std::shared_ptr<ssh_key_struct>(key, KeyFree{});
  return out;
}

std::expected<Key, std::string> Key::parse_public_line(std::string_view line) {
  const auto fail = [] { return std::unexpected(std::string("not an OpenSSH public key line")); };
  while (!line.empty() && (blank(line.front()) || line.front() == '\n' || line.front() == '\r')) {
    line.remove_prefix(1);
  }
  while (!line.empty() && (blank(line.back()) || line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  // For "ssh-ed25519 AAAA me@host", type_end is 11, the rest becomes "AAAA me@host" and blob_end
  // is 4. Without a comment blob_end is npos, and substr takes everything left.
  const auto type_end = line.find_first_of(" \t");
  if (type_end == std::string_view::npos || type_end == 0) return fail();
  const std::string type(line.substr(0, type_end));
  auto rest = line.substr(type_end);
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  const auto blob_end = rest.find_first_of(" \t");
  const std::string blob(rest.substr(0, blob_end));
  // Only blanks end the blob, so a line break directly after it would otherwise be taken as part
  // of it.
  if (blob.empty() || blob.find_first_of("\r\n") != std::string::npos) return fail();
  // The blob must be canonical Base64 of a key of the named type.
  if (!base::base64_decode(blob)) return fail();
  const ssh_keytypes_e named = ssh_key_type_from_name(type.c_str());
  if (named == SSH_KEYTYPE_UNKNOWN) return fail();
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(blob.c_str(), named, &raw) != SSH_OK || raw == nullptr) {
    return fail();
  }
  Key key = adopt(raw);
  if (ssh_key_type(raw) != named) return fail();
  return key;
}

std::expected<Key, std::string> Key::load_private_file(const std::string& path) {
  // The "e" flag closes the descriptor on exec, so a child process does not inherit the open key
  // file.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return std::unexpected(std::string("cannot read the key file"));
  std::string text;
  std::vector<char> chunk(4096);
  bool too_large = false;
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
    if (n == 0) break;
    text.append(chunk.data(), n);
    // Checked after each append: exactly 65536 bytes pass, and text never grows beyond 65536 +
    // 4096.
    if (text.size() > kMaxKeyFile) {
      too_large = true;
      break;
    }
  }
  // A zero read means either end of file or an error; only ferror tells them apart, and it must
  // run before fclose.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || too_large || text.empty()) {
    return std::unexpected(std::string("cannot read the key file"));
  }
  ssh_key raw = nullptr;
  const int rc =
      ssh_pki_import_privkey_base64(text.c_str(), nullptr, refuse_passphrase, nullptr, &raw);
  // Wipe the copy of the key text.
  std::fill(text.begin(), text.end(), '\0');
  if (rc != SSH_OK || raw == nullptr) return std::unexpected(std::string("not a private key"));
  Key key = adopt(raw);
  if (!key.is_private()) return std::unexpected(std::string("not a private key"));
  return key;
}

bool Key::is_private() const { return key_ && ssh_key_is_private(key_.get()) == 1; }

bool Key::is_certificate() const {
  if (!key_) return false;
  const char* name = ssh_key_type_to_char(ssh_key_type(key_.get()));
  return name != nullptr && std::string_view(name).find("-cert-") != std::string_view::npos;
}

std::string Key::public_blob() const {
  if (!key_) return {};
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key_.get(), &b64) != SSH_OK || b64 == nullptr) return {};
  auto blob = base::base64_decode(b64);
  // libssh allocated this text, so its own function frees it, once the decoding is done.
  ssh_string_free_char(b64);
  return blob ? std::move(*blob) : std::string();
}

std::string Key::fingerprint() const { return fingerprint_of_blob(public_blob()); }

// The 32 digest bytes encode to 43 characters without padding, 50 with the prefix. An empty blob
// is hashed like any other.
std::string fingerprint_of_blob(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  return "SHA256:" +
         base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                             false);
}

}  // namespace qor::ingress::ssh
