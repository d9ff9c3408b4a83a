// Everything a program built on this library's own code (the kestrane tool
// and its read-only view) asks of it, in one place: such a program includes
// this header alone, and never reasons about a record's bytes, the key
// table or the write protocol itself.
//
//   file_codec.h   transforming a file or stream, pending replacements,
//                  looking at an input (Inspect), causes (record.h)
//   records.h      reading a record at any offset; sizes of records
//   causes.h       the words for every cause
//   destination.h  recovering what a killed call left, folders, work
//                  files, the descriptors a call holds (kDescriptorUse)
//   step_files.h   a file relative to a step: input, result, a cut-off
//                  write of ours, or something else; putting one back
//   identity.h     a result given its input's owner, mode, ACL,
//                  attributes and times
#ifndef KESTRANE_SRC_FOR_TOOLS_H
#define KESTRANE_SRC_FOR_TOOLS_H

#include "causes.h"
#include "destination.h"
#include "file_codec.h"
#include "fingerprint.h"
#include "identity.h"
#include "records.h"
#include "step_files.h"

namespace kestrane {

// The key index for the current calendar time (key_table.h): what a run
// that keeps a journal writes down before it encrypts a file.
int CurrentKeyIndex();

}  // namespace kestrane

#endif
