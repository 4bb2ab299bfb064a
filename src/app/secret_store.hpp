// Where secrets (API keys, gateway tokens) live: the platform's secret
// service when one answers, otherwise an owner-only fallback file. Services
// keep the `LocalStore` key names and record shapes the rest of the program
// reads; only the secret's value moves here.
// Thread: loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace orlinde {

class LocalStore;

// A secret that exists or may exist could not be read or written (the
// service failed or timed out, the file could not be read). Never the same as
// an absent secret: whoever gets it must not act as if there were no secret.
class SecretStoreError : public Error {
 public:
  explicit SecretStoreError(const std::string& message) : Error(message, "SECRET_STORE_ERROR") {}
  std::string name() const override { return "SecretStoreError"; }
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // nullopt only when the secret is known to be absent; raises SecretStoreError
  // when it could not be read.
  virtual std::optional<std::string> get(const std::string& name) = 0;
  // Raise SecretStoreError when the change did not happen.
  virtual void set(const std::string& name, const std::string& value) = 0;
  virtual void remove(const std::string& name) = 0;
  // False when secrets are kept unprotected (no secret service answered).
  virtual bool protectedStorage() const = 0;
};

// Secret Service (libsecret) when available, else the owner-only fallback
// store at `fallbackPath`.
std::unique_ptr<SecretStore> make_platform_secret_store(const std::string& fallbackPath);
// The owner-only file store alone (what the platform store falls back to).
std::unique_ptr<SecretStore> make_file_secret_store(const std::string& path);
// In memory (tests).
std::unique_ptr<SecretStore> make_memory_secret_store(bool protectedStorage = true);

// A value that the rest of the program knows by its `LocalStore` key (such
// as "orlinde_api_key") but that is a secret: it lives in `secrets` under the
// same name. A clear copy found in the store (written before secrets moved,
// or by an older version) is moved into `secrets` on first read. All three
// raise what the secret store or the store raises.
std::optional<std::string> read_secret_item(LocalStore& store, SecretStore& secrets, const std::string& key);
void write_secret_item(LocalStore& store, SecretStore& secrets, const std::string& key, const std::string& value);
void remove_secret_item(LocalStore& store, SecretStore& secrets, const std::string& key);

}  // namespace orlinde
