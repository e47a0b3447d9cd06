/*
 * Encodes the API records with ObjectWriter and decodes them with the nlohmann library. Encoders
 * write keys in the order of their setter calls and leave zero values out; replies start from a
 * shared envelope and nest a result object through raw. Decoders read the first JSON value of a
 * text, then fill a record through FieldReader, whose first type error stops every later read and
 * becomes the result.
 */
#include "models/records.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <strings.h>
#include <sstream>

#include "models/json.hpp"

namespace korlan::models {

namespace {

// Every reply begins with the envelope keys, each written only when set: a success of 0 is left
// out, while -1 is written.
ObjectWriter envelope(const JSONResponse& r) {
  ObjectWriter w;
  w.str("error", r.Error).str("scope", r.Scope).i64("success", r.Success);
  return w;
}

// The first JSON value of a text; what follows it is not read.
utils::Result<nlohmann::json> firstValue(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return utils::fail(utils::Error::message("EOF"));
  // Reading from a stream takes a single value and leaves the rest unread, which lets trailing
  // text pass.
  std::istringstream in{std::string(text)};
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    // Any failure of the parser (a number too large for a double is not a
    // parse_error) is the request's fault, answered like bad syntax.
    const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e);
    // A syntax error located at or past the end of the text is reported as the text ending early.
    if (syntax && syntax->byte >= text.size()) return utils::fail(utils::Error::message("unexpected EOF"));
    std::string what = e.what();
    // Drops e.what() up to its first blank, the library's bracketed exception name, and keeps the
    // message that follows.
    return utils::fail(utils::Error::message("invalid JSON: " + what.substr(what.find(' ') + 1)));
  }
  return j;
}

// Names a JSON type for error messages. Every caller returns on null first, so null never arrives
// here and the default covers numbers.
const char* typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// Reads the fields of one record from an object, matching keys the way the
// peers' decoders do (case-insensitively), ignoring the unknown ones.
class FieldReader {
 public:
  FieldReader(const nlohmann::json& obj, std::string_view record) : obj_(obj), record_(record) {}

  template <typename T>
  FieldReader& field(std::string_view key, T& out) {
    // Once a field has failed, later calls do nothing, so the first mismatch is the one reported.
    if (err_) return *this;
    const nlohmann::json* v = find(key);
    // An absent or null field leaves the target at its current value.
    if (!v || v->is_null()) return *this;
    if constexpr (std::is_same_v<T, bool>) {
      if (!v->is_boolean()) return mismatch(key, *v, "bool");
      out = v->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v->is_string()) return mismatch(key, *v, "string");
      out = v->get<std::string>();
    } else {
      // Only integer numbers pass, so 8080.0 or "8080" for httpPort is a mismatch.
      if (!v->is_number_integer()) return mismatch(key, *v, "int64");
      out = v->get<std::int64_t>();
    }
    return *this;
  }

  // An exact key wins at once; otherwise the first key that is equal apart from case, in iteration
  // order, is taken. With the library's sorted objects, asking for hasDb where HasDb and hasdb are
  // both present takes HasDb, since uppercase sorts first.
  const nlohmann::json* find(std::string_view key) const {
    const nlohmann::json* found = nullptr;
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (it.key() == key) return &it.value();
      if (!found && it.key().size() == key.size() &&
          ::strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
        found = &it.value();
      }
    }
    return found;
  }

  std::optional<utils::Error> err_;

 private:
  FieldReader& mismatch(std::string_view key, const nlohmann::json& v, const char* want) {
    err_ = utils::Error::message(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                             typeName(v), record_, key, want));
    return *this;
  }
  const nlohmann::json& obj_;
  std::string_view record_;
};

utils::Error notAnObject(const nlohmann::json& v, std::string_view record) {
  return utils::Error::message(
      fmt::format("json: cannot unmarshal {} into value of type {}", typeName(v), record));
}

// Fills a record from a JSON value as the peers' decoders do: null leaves it
// untouched, anything but an object is a type error.
template <typename Record, typename Fields>
std::optional<utils::Error> readRecord(const nlohmann::json& v, std::string_view name, Record& out,
                                       Fields fields) {
  // Null leaves every field of the record at its default.
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return notAnObject(v, name);
  FieldReader r(v, name);
  fields(r, out);
  return r.err_;
}

// A record from the first JSON value of a text.
template <typename Record, typename Fields>
utils::Result<Record> decodeRecord(std::string_view text, std::string_view name, Fields fields) {
  auto j = firstValue(text);
  if (!j) return utils::fail(j.error());
  Record out;
  // The record is returned only when every field read succeeded.
  if (auto err = readRecord(*j, name, out, fields)) return utils::fail(*err);
  return out;
}

}  // namespace

std::string encode(const ChildDaemonConnected& v) {
  return ObjectWriter().str("status", v.Status).done();
}

std::string encode(const NormalResponse& v) {
  return envelope(v.base).str("detail", v.Detail).done();
}

std::string encode(const RunningStatusResponse& v) {
  auto w = envelope(v.base);
  // A present result is written even when all its fields are zero, and then appears as
  // "result":{}.
  if (v.Result) {
    const auto& r = *v.Result;
    w.raw("result", ObjectWriter()
                        .str("bootArgs", r.BootArgs)
                        .str("version", r.Version)
                        .str("vfioArgs", r.VfioArgs)
                        .boolean("webvirtcloudOnline", r.WebvirtcloudOnline)
                        .done());
  }
  return w.done();
}

std::string encode(const WebvirtcloudStartupRequest& v) {
  // With every flag false, the request encodes as {}.
  return ObjectWriter()
      .boolean("hasBridge", v.HasBridge)
      .boolean("hasDb", v.HasDb)
      .boolean("hasVirt", v.HasVirt)
      .boolean("hasVmInt", v.HasVMInt)
      .done();
}

std::string encode(const WebvirtcloudStartupResponse& v) {
  auto w = envelope(v.base);
  if (v.Result) {
    const auto& r = *v.Result;
    w.raw("result", ObjectWriter()
                        .str("bootArgs", r.BootArgs)
                        .i64("httpPort", r.HTTPPort)
                        .str("vfioArgs", r.VfioArgs)
                        .done());
  }
  return w.done();
}

utils::Result<ChildDaemonConnected> decodeChildDaemonConnected(std::string_view json) {
  return decodeRecord<ChildDaemonConnected>(json, "ChildDaemonConnected",
                                            [](FieldReader& r, auto& out) { r.field("status", out.Status); });
}

utils::Result<WebvirtcloudStartupRequest> decodeStartupRequest(std::string_view json) {
  return decodeRecord<WebvirtcloudStartupRequest>(json, "WebvirtcloudStartupRequest",
                                                  [](FieldReader& r, auto& out) {
                                                    r.field("hasBridge", out.HasBridge)
                                                        .field("hasDb", out.HasDb)
                                                        .field("hasVirt", out.HasVirt)
                                                        .field("hasVmInt", out.HasVMInt);
                                                  });
}

utils::Result<WebvirtcloudStartupResponse> decodeStartupResponse(std::string_view json) {
  return decodeRecord<WebvirtcloudStartupResponse>(
      json, "WebvirtcloudStartupResponse", [](FieldReader& r, auto& out) {
        r.field("error", out.base.Error).field("scope", out.base.Scope).field("success", out.base.Success);
        const auto* result = r.find("result");
        // Stops after the envelope fields when they failed or when result is absent or null, so
        // Result stays empty.
        if (r.err_ || !result || result->is_null()) return;
        WebvirtcloudStartupResult res;
        // The nested record gets its own reader and its own name in messages; its error replaces
        // the outer state, and Result is set only when it read cleanly.
        r.err_ = readRecord(*result, "WebvirtcloudStartupResult", res, [](FieldReader& rr, auto& v) {
          rr.field("bootArgs", v.BootArgs).field("httpPort", v.HTTPPort).field("vfioArgs", v.VfioArgs);
        });
        if (!r.err_) out.Result = std::move(res);
      });
}

}  // namespace korlan::models
