#pragma once
// Makes Stage B keysets for tests: two fresh RSA-3072 keys (secure-boot and OTA), the eFuse digest
// by the plain doubling computation (independent of the product's big-number one) and RSA-PSS
// signatures with a chosen salt length over a canonical form written here, not by the product.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "signed_updates/stage_b.h"

struct evp_pkey_st;

namespace signed_updates::testing {

class KeysetMaker {
public:
    KeysetMaker();  // generates both keys (slow: share one maker across tests)
    ~KeysetMaker();
    KeysetMaker(const KeysetMaker&) = delete;
    KeysetMaker& operator=(const KeysetMaker&) = delete;

    std::string sb_der_hex() const;
    std::string ota_der_hex() const;

    // A keyset that passes every check once its digest is pinned.
    Keyset make(std::string_view keyset_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", int salt_bytes = 32) const;
    // Both signatures made again over `keyset` as it stands (each with its own salt length).
    Keyset resign(Keyset keyset, int sb_salt_bytes = 32, int ota_salt_bytes = 32) const;

private:
    std::unique_ptr<evp_pkey_st, void (*)(evp_pkey_st*)> sb_;
    std::unique_ptr<evp_pkey_st, void (*)(evp_pkey_st*)> ota_;
};

// The signed form of the canonical keyset JSON, written member by member in key order.
std::string reference_signed_form(const Keyset& keyset);
// The eFuse key digest by the doubling loop and Newton steps on plain bytes.
std::string reference_efuse_digest(const std::vector<std::uint8_t>& key);
// A fresh RSA-3072 public key as 844 hex digits.
std::string fresh_rsa3072_der_hex();

}  // namespace signed_updates::testing
