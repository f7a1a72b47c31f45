// The catalogue reader built on nlohmann's SAX parser, kept as the reference that the
// differential fuzz target holds TextToStreams against.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "catalogue/Functionality.h"

namespace nlohmann_reference {

using nlohmann::json;

// Deeper documents are refused: nothing in a catalogue needs them, and a hostile file
// should not make the reader work through millions of levels.
constexpr std::size_t kMaxDepth = 64;

// The five stored members, in file order.
enum Member : unsigned { kName, kLink, kFormat, kFullDur, kTime, kOther };
constexpr unsigned kAllMembers =
    (1u << kName) | (1u << kLink) | (1u << kFormat) | (1u << kFullDur) | (1u << kTime);

inline Member MemberOf(const std::string& key) {
  if (key == "name") return kName;
  if (key == "link") return kLink;
  if (key == "format") return kFormat;
  if (key == "fullDur") return kFullDur;
  if (key == "time") return kTime;
  return kOther;
}

// Builds the streams while nlohmann's parser walks the text, instead of building a whole
// document tree first: loading a large catalogue is several times faster this way.
// Any event that breaks the reading rules answers false, which ends the parse at once.
// As in a parsed document, a member given twice counts with its last value.
class StreamsReader : public nlohmann::json_sax<json> {
 public:
  TStreams streams;

  bool null() override { return Value(nullptr); }
  bool boolean(bool value) override { return Value(value); }
  bool number_integer(number_integer_t value) override { return Value(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Value(std::to_string(value)); }
  // A fraction is neither a text nor a Boolean, just like null; an integer beyond 64 bits
  // arrives here too and is the text it is written as.
  bool number_float(number_float_t, const string_t& lexeme) override {
    if (lexeme.find_first_of(".eE") == string_t::npos) return Value(std::string(lexeme));
    return Value(nullptr);
  }
  bool string(string_t& value) override { return Value(std::move(value)); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (++depth_ > kMaxDepth || depth_ == 1) return false;  // the top level is an array
    if (depth_ == 2) {
      stream_ = TStream();
      seen_ = 0;
      invalid_ = 0;
    }
    if (depth_ == 3) Reject();  // an object given for a member
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 2) member_ = MemberOf(name);
    return true;
  }
  bool end_object() override {
    if (depth_-- != 2) return true;
    if (seen_ != kAllMembers || invalid_ != 0) return false;
    streams.push_back(std::move(stream_));
    return true;
  }
  bool start_array(std::size_t) override {
    if (++depth_ > kMaxDepth || depth_ == 2) return false;  // elements are objects
    if (depth_ == 3) Reject();                              // an array given for a member
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  void Reject() {
    if (member_ == kOther) return;
    seen_ |= 1u << member_;
    invalid_ |= 1u << member_;
  }

  void Accept() {
    seen_ |= 1u << member_;
    invalid_ &= ~(1u << member_);
  }

  // A scalar: a whole document (not an array), an element (not an object), a member, or
  // something inside an ignored member.
  template <typename T>
  bool Value(T&& value) {
    if (depth_ < 2) return false;
    if (depth_ > 2 || member_ == kOther) return true;
    using Type = std::decay_t<T>;
    bool fits = false;
    if constexpr (std::is_same_v<Type, bool>) {
      fits = member_ == kFullDur;
      if (fits) stream_.fullDur = value;
    } else if constexpr (std::is_same_v<Type, std::string>) {
      fits = member_ != kFullDur;
      if (fits) TextField() = std::forward<T>(value);
    }
    if (fits) {
      Accept();
    } else {
      Reject();
    }
    return true;
  }

  std::string& TextField() {
    switch (member_) {
      case kName:
        return stream_.name;
      case kLink:
        return stream_.link;
      case kFormat:
        return stream_.format;
      default:
        return stream_.time;
    }
  }

  std::size_t depth_ = 0;
  Member member_ = kOther;
  unsigned seen_ = 0;
  unsigned invalid_ = 0;
  TStream stream_;
};

inline TStreams NlohmannTextToStreams(const std::string& text) {
  if (text.empty()) return {};
  // nlohmann ends the text at a NUL byte; our reading rules allow only NUL bytes after one.
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    if (text.find_first_not_of('\0', nul) != std::string::npos) return {};
    return NlohmannTextToStreams(text.substr(0, nul));
  }
  StreamsReader reader;
  try {
    if (!json::sax_parse(text, &reader)) return {};
  } catch (const json::exception&) {
    return {};
  }
  return std::move(reader.streams);
}

}  // namespace nlohmann_reference
