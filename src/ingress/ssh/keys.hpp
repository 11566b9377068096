#pragma once
// SSH keys as the ingress holds them: shared, immutable handles of the SSH
// library's key objects, loaded once at start-up. A private key's bytes never
// leave the library; nothing here formats one.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct ssh_key_struct;

namespace qor::ingress::ssh {

// One key of the SSH library (public, or private with its public half).
// Copies share the key; the key itself is never changed after loading.
class Key {
 public:
  Key() = default;
  // Takes ownership of a library key (null gives an empty Key).
  static Key adopt(ssh_key_struct* key);

  // An OpenSSH public key line: the algorithm name, the Base64 key blob and an
  // optional comment, separated by blanks. Nothing when it is not one, or
  // when the algorithm name and the blob's own type differ.
  [[nodiscard]] static std::expected<Key, std::string> parse_public_line(std::string_view line);
  // An unencrypted private key file (OpenSSH or PEM form); nothing when the
  // file cannot be read, is encrypted, or is not a private key.
  [[nodiscard]] static std::expected<Key, std::string> load_private_file(const std::string& path);

  bool empty() const { return key_ == nullptr; }
  bool is_private() const;
  // True for OpenSSH certificate types.
  bool is_certificate() const;
  // "SHA256:" and the unpadded standard Base64 of the SHA-256 digest of the
  // key's wire encoding (the comment of a key line plays no part).
  std::string fingerprint() const;
  // The key's wire encoding (the public half of a private key).
  std::string public_blob() const;

  ssh_key_struct* get() const { return key_.get(); }

 private:
  std::shared_ptr<ssh_key_struct> key_;
};

// The fingerprint text of a key wire encoding (see Key::fingerprint).
std::string fingerprint_of_blob(std::string_view blob);

}  // namespace qor::ingress::ssh
