// The JSON parser and BM25::load on arbitrary text.
//
// Expected outcomes: any value from the parser (which never throws), and
// the std::runtime_error of a failed load. Checked besides: a parsed container
// whose floats are finite reads back from its own text unchanged, and a
// model that loads, dumps and loads again dumps the same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bm25/BM25.hpp"
#include "fuzz_common.hpp"
#include "json/JSON.hpp"

using vela::typing::text::BM25;
using vela::typing::text::json::JSON;

namespace {

bool AllFinite(const JSON& value) {
  switch (value.GetKind()) {
    case JSON::Kind::Float: {
      bool ok = false;
      return std::isfinite(value.AsFloat(ok));
    }
    case JSON::Kind::Object:
      for (const auto& member : value.Members()) {
        if (!AllFinite(member.second)) return false;
      }
      return true;
    case JSON::Kind::Array:
      for (const JSON& element : value.Elements()) {
        if (!AllFinite(element)) return false;
      }
      return true;
    default:
      return true;
  }
}

void CheckParser(const std::string& text) {
  const JSON value = JSON::Load(text);
  // A number alone does not read back (nothing ends it), and text written
  // for a non-finite float is no number at all.
  const JSON::Kind kind = value.GetKind();
  if ((kind != JSON::Kind::Object && kind != JSON::Kind::Array) || !AllFinite(value)) return;
  const std::string once = value.dump(1, "  ");
  const std::string twice = JSON::Load(once).dump(1, "  ");
  fuzz::Require(once == twice, "a parsed value reads back from its own text");
}

void Encode(const BM25& model) {
  try {
    (void)model.encode_document(BM25::StringTokens{"a", "b", "a", "zz"});
    (void)model.encode_query(BM25::StringTokens{"a", "b", "zz"});
    (void)model.encode_document(BM25::IntTokens{1, 2, 2});
    (void)model.encode_query(BM25::IntTokens{-5, 1});
  } catch (const std::runtime_error&) {
  }
}

void CheckModel(const std::string& text) {
  // Earlier statistics, so that loading merges into a non-empty map.
  BM25 model(0.75, 1.2);
  model.train(BM25::StringTokens{"a", "b", "a"});
  try {
    model.load(text);
  } catch (const std::runtime_error&) {
    Encode(model);
    return;
  }
  Encode(model);

  const std::string path = fuzz::GetScratch().dir + "/model.json";
  try {
    model.dump(path);
  } catch (const std::runtime_error&) {  // the file system
    return;
  }
  const std::string first = fuzz::ReadFile(path);
  BM25 reloaded(0.0, 0.0);
  reloaded.load(first);
  fuzz::Require(reloaded.doc_count() == model.doc_count(), "the document count survives dump and load");
  fuzz::Require(reloaded.doc_token_frequency() == model.doc_token_frequency(),
                "the token counts survive dump and load");
  reloaded.dump(path);
  fuzz::Require(fuzz::ReadFile(path) == first, "a dumped model dumps the same text once reloaded");
  try {
    reloaded.train(BM25::StringTokens{"a", "c"});
  } catch (const std::runtime_error&) {  // a count at the 32-bit limit
  }
  Encode(reloaded);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckParser(text);
  CheckModel(text);
  return 0;
}
