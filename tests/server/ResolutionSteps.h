#pragma once
// The tests' and benchmarks' view of the server's resolution steps, which are not its public face.
#include "server/Quorvane.h"

namespace server {

struct TQuorvaneInspector {
  static int IndexOfPath(const TQuorvane& q, const String& p) { return q.IndexOfPath(p); }
  static int CheckPathContainsRootFile(const TQuorvane& q, const String& p) { return q.CheckPathContainsRootFile(p); }
  static String GetUriRelativePath(const TQuorvane& q, const String& u) { return q.GetUriRelativePath(u); }
  static int FindZipIndexForUri(const TQuorvane& q, const String& u, String& m) { return q.FindZipIndexForUri(u, m); }
  static bool DetectMime(const TQuorvane& q, const String& u, String& t) { return q.DetectMime(u, t); }
  static String ArchivePath(const TQuorvane& q, int index) { return q.ArchivePath(index); }
};

}  // namespace server
