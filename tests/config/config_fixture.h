#pragma once
// Helpers shared by the configuration tests.

#include "foundation/config.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace Gateway::Test {

// A configuration made from an argument list (no exit paths) and then, optionally, a text.
inline Config makeConfig(std::vector<std::string> args = {})
{
    args.insert(args.begin(), "palinor-gateway");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return Config(static_cast<int>(args.size()), argv.data());
}

inline Config parsed(const std::string& yaml)
{
    Config config = makeConfig();
    config.parse(yaml);
    return config;
}

// Sets (or with nullopt removes) an environment variable for the life of the guard.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value)
    {
        if (value)
            setenv(name_.c_str(), value->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace Gateway::Test
