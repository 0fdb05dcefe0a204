#pragma once

#include <utility>

namespace Gateway::Cfg {

// One configuration setting: the value and whether the file held it encrypted.
// The flag lets every masked dump hide values that were written as "AES256:".
template <typename T>
struct Value {
    T value{};
    bool encrypted = false;

    Value() = default;
    Value(T v) : value(std::move(v)) {}
};

} // namespace Gateway::Cfg
