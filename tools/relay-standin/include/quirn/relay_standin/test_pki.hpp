// A throw-away certificate authority and a server certificate it signed, made with OpenSSL at test time.
#pragma once

#include "quirn/base/error.hpp"

#include <string>
#include <vector>

namespace quirn::relay_standin {

struct TestPki {
    std::string ca_cert_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};

// A new authority (P-256, valid for a day) and a server certificate for these DNS names and IP addresses.
Result<TestPki> make_test_pki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses);

// The usual loopback names: localhost, 127.0.0.1, ::1 and ::ffff:127.0.0.1.
Result<TestPki> make_loopback_pki();

}  // namespace quirn::relay_standin
