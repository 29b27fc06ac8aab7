// A streaming JSON writer: values go out as they are given, commas and nesting are tracked.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zindle::logtool {

class JsonWriter {
  public:
    explicit JsonWriter(std::ostream& out) : out_(out) {}

    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view key);
    JsonWriter& String(std::string_view value);
    JsonWriter& Number(uint64_t value);
    JsonWriter& Number(int64_t value);
    JsonWriter& Number(int32_t value) { return Number(static_cast<int64_t>(value)); }
    JsonWriter& Number(uint32_t value) { return Number(static_cast<uint64_t>(value)); }
    JsonWriter& Bool(bool value);
    JsonWriter& Null();

    // Key and value in one.
    template <typename Value>
    JsonWriter& Field(std::string_view key, const Value& value) {
        Key(key);
        return Put(value);
    }

  private:
    JsonWriter& Put(std::string_view value) { return String(value); }
    JsonWriter& Put(const std::string& value) { return String(value); }
    JsonWriter& Put(const char* value) { return String(value); }
    JsonWriter& Put(bool value) { return Bool(value); }
    template <typename Integer>
    JsonWriter& Put(Integer value) {
        return Number(value);
    }
    void BeforeValue();
    void Quote(std::string_view text);

    std::ostream& out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool afterKey_ = false;
};

}  // namespace zindle::logtool
