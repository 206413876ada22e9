/*
 * Builds a Record value by setting each name and value pair on a new record, in the given order.
 */
#include "support/RpcParams.h"

namespace flk::test {

RpcValue Params(std::initializer_list<std::pair<std::string, RpcValue>> aFields) {
  RpcValue value;
  RpcRecord& record = value.newRecord();
  for (const auto& [name, field] : aFields) record.set(name, field);
  return value;
}

}  // namespace flk::test
