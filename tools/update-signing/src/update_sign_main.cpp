// update-sign PAYLOAD_FILE: writes the update server's answer for the manifest text in PAYLOAD_FILE, signed with
// this build folder's test key, to standard output (for relay-standin --update-manifest). Warns on standard error
// when the program of this build folder checks manifests against another key.
#include "quirn/update_signing/update_signing.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: update-sign PAYLOAD_FILE\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "update-sign: cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::string payload{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto pair = quirn::update_signing::test_key_pair();
    if (!pair) {
        std::cerr << "update-sign: " << pair.error().full() << "\n";
        return 1;
    }
    auto envelope = quirn::update_signing::sign_manifest(payload, pair->private_key_pem);
    if (!envelope) {
        std::cerr << "update-sign: " << envelope.error().full() << "\n";
        return 1;
    }
    if (!quirn::update_signing::built_in_key_is_test_key()) {
        std::cerr << "update-sign: warning: this build's program does not check manifests against the test key\n";
    }
    std::cout << *envelope;
    return std::cout.flush() ? 0 : 1;
}
