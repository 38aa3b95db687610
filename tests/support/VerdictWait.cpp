#include "tests/support/VerdictWait.h"

#include <chrono>
#include <thread>

namespace testsupport {

zip::TEntryVerdict AwaitVerdict(const zip::TZipFile& Zip, int Index) {
  // The archive announces no verdict; asked again every millisecond.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Zip.EntryVerdict(Index) == zip::evUnknown && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Zip.EntryVerdict(Index);
}

}  // namespace testsupport
