// The desktop application's fixed configuration and its embedded page, as compiled into the executable.
#pragma once

#include "quirn/platform/shell.hpp"

#include <string>

namespace quirn::app {

// What the application reports as its name and version.
struct PackageInfo {
    std::string product_name;  // "Quirn Support"
    std::string version;       // "0.5.2"
    int version_major = 0;
    int version_minor = 0;
    int version_patch = 0;
    std::string identifier;    // reverse-domain app identifier
    std::string package_name;  // "telk-support-client"
    std::string authors;
    std::string description;
};

PackageInfo package_info();

// The window shell's context: the window "main", the page served from memory and its security policy.
// Assembled once at start-up.
shell::AppContext embedded_app_context();

}  // namespace quirn::app
