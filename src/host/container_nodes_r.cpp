/*
 * Turns a null node or a nonzero status from the call table into a Failure, whose kind separates a
 * damaged source from a refused append. Append and read failures ask for the container's reason
 * right after the failing call.
 */
#include "host/container_nodes.h"

#include "host/failure.h"

#include <stdexcept>
#include <string>

namespace korvane {

namespace {

// A null or empty reason yields the fallback, so the message never lacks an explanation.
std::string ContainerReason(const char *fallback) {
  const char *reason = ARX_GetError();
  return reason != nullptr && *reason != '\0' ? reason : fallback;
}

}  // namespace

ArxNode ContainerNode(ArxNode root, const char *path) {
  // A null root skips the lookup and fails like a missing node.
  ArxNode node = root != nullptr ? ARX_Node_Path(root, path, 0) : nullptr;
  if (node == nullptr)
    throw Failure(FailureKind::kDamagedSource,
                  std::string("The container has no node \"") + path + "\" below 'root'.");
  return node;
}

void AppendBytes(ArxNode node, int64_t count, const void *bytes) {
  if (ARX_Array_AppendData(node, count, bytes, ARX_SVT_UINT8) != 0)
    throw Failure(FailureKind::kFileSystem,
                  ContainerReason("The container could not append the genotypes."));
}

void ReadPackedValues(ArxNode node, const char *what, uint64_t start, uint64_t count,
                      uint8_t *out) {
  if (ARX_Array_ReadData(node, int64_t(start), int64_t(count), out, ARX_SVT_PACKED) != 0)
    throw Failure(FailureKind::kDamagedSource,
                  std::string("Cannot read the ") + what + ": " + ContainerReason("unknown error"));
}

}  // namespace korvane
