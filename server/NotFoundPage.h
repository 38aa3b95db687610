#pragma once
// The pages of ours for what the archive does not hold: a path that names no entry, and the
// start page of an archive whose site lies below its top.
#include <string>
#include <vector>

#include "platform/rtl/String.h"

namespace server {

// One name at the archive's top: a folder (the first part of an entry's path) or a file.
struct TTopName {
  rtl::String Name;  // a folder's with its "/"
  bool Folder = false;
  bool HoldsStartPage = false;  // a folder with a default document in it
};

// Text with & < > " ' written as character references, to stand in HTML.
std::string HtmlEscape(const rtl::String& Text);

// The page for Path (a relative path) that names no entry, in UTF-8.
std::string NotFoundPage(const rtl::String& Path);

// The page for the top of an archive that holds no default document there: what the top
// holds (the first Top names of Count), and how to zip a folder's contents so that its start
// page lies at the top of ArchiveName.
std::string NoStartPage(const std::vector<TTopName>& Top, std::size_t Count, const rtl::String& ArchiveName);

}  // namespace server
