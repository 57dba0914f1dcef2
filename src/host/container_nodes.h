// Reading and appending the container's genotype nodes through the call table, for
// the import, the export and read_container(). Each throws korvane::Failure with the
// container's reason (a missing node or a failed read: a damaged source; a failed
// append: the file system); callers run them inside their guard.
#pragma once

#include <cstdint>

#include "host/arx_routines.h"

namespace korvane {

// The node at `path` below root.
ArxNode ContainerNode(ArxNode root, const char *path);

// Appends `count` values of one byte each to node.
void AppendBytes(ArxNode node, int64_t count, const void *bytes);

// Reads `count` packed values of node from value `start` (0-based) into out, value
// `start` in the lowest bits of out[0]; `what` names the values in the message.
void ReadPackedValues(ArxNode node, const char *what, uint64_t start, uint64_t count, uint8_t *out);

}  // namespace korvane
