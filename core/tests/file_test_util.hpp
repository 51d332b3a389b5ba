#pragma once
// Helpers of the tests that work with files and the environment: a file read or written
// whole, and environment variables put back as they were when the test is done.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace twk_test {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the text as the whole file, creating its folders.
inline void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Remembers environment variables (those named at construction, and each one set through
// set()) and restores them, or removes them again, when it goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    explicit ScopedEnv(std::initializer_list<const char*> names) {
        for (const char* name : names) save(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    // Sets (or with none, removes) the variable for the rest of the test.
    void set(const char* name, const std::optional<std::string>& value) {
        save(name);
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }

private:
    void save(const char* name) {
        if (saved_.count(name)) return;
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace twk_test
