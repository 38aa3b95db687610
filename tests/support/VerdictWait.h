#pragma once
// Waiting for the archive's own check of an entry, which runs on the archive's threads: for the
// tests that see what a verdict brings.
#include "platform/zip/ZipFile.h"

namespace testsupport {

// The verdict on the entry at Index once it is known, or evUnknown after half a minute (longer
// than a check of the tests' largest entry takes on a loaded machine; it costs time only when a
// test fails).
zip::TEntryVerdict AwaitVerdict(const zip::TZipFile& Zip, int Index);

}  // namespace testsupport
