/*
 * Prints an RPC value for test failure messages as its type name followed by its content,
 * recursing into records and arrays.
 */
#include "support/RpcValuePrinter.h"

namespace flk {

void PrintTo(const RpcValue& aValue, std::ostream* aOut) {
  *aOut << aValue.typeName();
  switch (aValue.kind()) {
    case RpcValue::Kind::Null: break;
    case RpcValue::Kind::Record:
      *aOut << "{";
      // Each field is printed as name:value; so nested records show their full structure.
      for (const auto& field : aValue.asRecord()) {
        *aOut << field.name << ":";
        PrintTo(field.value, aOut);
        *aOut << ";";
      }
      *aOut << "}";
      break;
    case RpcValue::Kind::Array:
      *aOut << "[";
      for (const auto& item : aValue.asArray()) {
        PrintTo(item, aOut);
        *aOut << ";";
      }
      *aOut << "]";
      break;
    case RpcValue::Kind::ByteArray:
    // Byte arrays and streams show only their length, never their content.
    case RpcValue::Kind::ByteStream: *aOut << "(" << aValue.asByteArray().size() << " bytes)"; break;
    case RpcValue::Kind::Float:
    case RpcValue::Kind::DateTime: *aOut << " " << aValue.asFloat(); break;
    // Every remaining kind is printed through asString, in quotes.
    default: *aOut << " \"" << aValue.asString() << "\""; break;
  }
}

}  // namespace flk
