// The subset of JSON Schema that docs/message.schema.json uses, checked
// with cJSON: what the end-to-end tests hold each spooled line against.
#pragma once

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "text_pattern.h"

namespace itest {

namespace schema_detail {
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
inline json_ptr parse(const std::string& text) { return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete); }
}  // namespace schema_detail

class schema_validator {
  using json_ptr = schema_detail::json_ptr;
  static json_ptr parse(const std::string& text) { return schema_detail::parse(text); }

 public:
  explicit schema_validator(const cJSON* root) : root_(root) {}

  // Problems found, empty when `value` conforms to `schema`.
  std::vector<std::string> validate(const cJSON* value, const cJSON* schema, const std::string& at = "$") {
    std::vector<std::string> problems;
    check(value, schema, at, problems);
    return problems;
  }

 private:
  const cJSON* resolve(const cJSON* schema) const {
    const cJSON* ref = cJSON_GetObjectItemCaseSensitive(schema, "$ref");
    if (!cJSON_IsString(ref)) return schema;
    const std::string prefix = "#/$defs/";
    const std::string target = ref->valuestring;
    if (target.rfind(prefix, 0) != 0) return nullptr;
    const cJSON* defs = cJSON_GetObjectItemCaseSensitive(root_, "$defs");
    return cJSON_GetObjectItemCaseSensitive(defs, target.substr(prefix.size()).c_str());
  }

  static bool type_is(const cJSON* v, const std::string& type) {
    if (type == "object") return cJSON_IsObject(v);
    if (type == "array") return cJSON_IsArray(v);
    if (type == "string") return cJSON_IsString(v);
    if (type == "number") return cJSON_IsNumber(v);
    if (type == "integer") return cJSON_IsNumber(v) && v->valuedouble == static_cast<double>(static_cast<int64_t>(v->valuedouble));
    if (type == "boolean") return cJSON_IsBool(v);
    return false;
  }

  void check(const cJSON* v, const cJSON* raw_schema, const std::string& at, std::vector<std::string>& out) {
    const cJSON* s = resolve(raw_schema);
    if (s == nullptr) {
      out.push_back(at + ": unresolved $ref");
      return;
    }
    if (const cJSON* t = cJSON_GetObjectItemCaseSensitive(s, "type"); cJSON_IsString(t) && !type_is(v, t->valuestring)) {
      out.push_back(at + ": not of type " + t->valuestring);
      return;
    }
    if (const cJSON* c = cJSON_GetObjectItemCaseSensitive(s, "const"); c != nullptr && !cJSON_Compare(v, c, true)) {
      out.push_back(at + ": not the constant");
    }
    if (const cJSON* p = cJSON_GetObjectItemCaseSensitive(s, "pattern"); cJSON_IsString(p) && cJSON_IsString(v)) {
      if (!kivtest::TextPattern(p->valuestring).search(v->valuestring)) out.push_back(at + ": does not match " + p->valuestring);
    }
    if (const cJSON* m = cJSON_GetObjectItemCaseSensitive(s, "minimum"); cJSON_IsNumber(m) && cJSON_IsNumber(v) && v->valuedouble < m->valuedouble) {
      out.push_back(at + ": below minimum");
    }
    if (const cJSON* m = cJSON_GetObjectItemCaseSensitive(s, "maximum"); cJSON_IsNumber(m) && cJSON_IsNumber(v) && v->valuedouble > m->valuedouble) {
      out.push_back(at + ": above maximum");
    }
    if (cJSON_IsObject(v)) check_object(v, s, at, out);
    if (cJSON_IsArray(v)) {
      if (const cJSON* m = cJSON_GetObjectItemCaseSensitive(s, "maxItems"); cJSON_IsNumber(m) && cJSON_GetArraySize(v) > m->valueint) {
        out.push_back(at + ": too many items");
      }
      const cJSON* items = cJSON_GetObjectItemCaseSensitive(s, "items");
      int i = 0;
      for (const cJSON* it = v->child; it != nullptr && items != nullptr; it = it->next, ++i) {
        check(it, items, at + "[" + std::to_string(i) + "]", out);
      }
    }
    if (const cJSON* cs = cJSON_GetObjectItemCaseSensitive(s, "contentSchema"); cs != nullptr && cJSON_IsString(v)) {
      json_ptr inner = parse(v->valuestring);
      if (inner == nullptr) {
        out.push_back(at + ": content is not JSON");
      } else {
        check(inner.get(), cs, at + "<content>", out);
      }
    }
  }

  void check_object(const cJSON* v, const cJSON* s, const std::string& at, std::vector<std::string>& out) {
    const cJSON* props = cJSON_GetObjectItemCaseSensitive(s, "properties");
    for (const cJSON* r = cJSON_GetObjectItemCaseSensitive(s, "required") ? cJSON_GetObjectItemCaseSensitive(s, "required")->child : nullptr;
         r != nullptr; r = r->next) {
      if (cJSON_GetObjectItemCaseSensitive(v, r->valuestring) == nullptr) out.push_back(at + ": missing " + r->valuestring);
    }
    if (const cJSON* dep = cJSON_GetObjectItemCaseSensitive(s, "dependentRequired"); dep != nullptr) {
      for (const cJSON* d = dep->child; d != nullptr; d = d->next) {
        if (cJSON_GetObjectItemCaseSensitive(v, d->string) == nullptr) continue;
        for (const cJSON* k = d->child; k != nullptr; k = k->next) {
          if (cJSON_GetObjectItemCaseSensitive(v, k->valuestring) == nullptr) out.push_back(at + ": missing " + k->valuestring);
        }
      }
    }
    const bool closed = cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(s, "additionalProperties"));
    for (const cJSON* it = v->child; it != nullptr; it = it->next) {
      const cJSON* ps = cJSON_GetObjectItemCaseSensitive(props, it->string);
      if (ps == nullptr) {
        if (closed) out.push_back(at + ": unexpected key " + it->string);
        continue;
      }
      check(it, ps, at + "." + it->string, out);
    }
    // The keys present must appear in the documented order.
    if (const cJSON* order = cJSON_GetObjectItemCaseSensitive(s, "x-key-order"); order != nullptr) {
      const cJSON* expected = order->child;
      for (const cJSON* it = v->child; it != nullptr; it = it->next) {
        while (expected != nullptr && std::strcmp(expected->valuestring, it->string) != 0) expected = expected->next;
        if (expected == nullptr) {
          out.push_back(at + ": key out of order: " + it->string);
          return;
        }
      }
    }
  }

  const cJSON* root_;
};

}  // namespace itest
