#include "server/NotFoundPage.h"

namespace server {

namespace {

std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title + "</title>"
         "<style>body { font: 16px/1.5 sans-serif; margin: 2em; max-width: 44em } code, pre { background: #eee; padding: 0 .2em } pre { white-space: pre-wrap }</style>"
         "</head><body>\n<h1>" + title + "</h1>\n" + body + "</body></html>\n";
}

std::string Code(const rtl::String& text) { return "<code>" + HtmlEscape(text) + "</code>"; }

// A name as a shell reads it as one word.
rtl::String ShellWord(const rtl::String& name) {
  const bool plain = !name.empty() && name.find_first_not_of(u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/") == rtl::String::npos;
  if (plain) return name;
  rtl::String quoted = u"'";
  for (const char16_t c : name) quoted += c == u'\'' ? rtl::String(u"'\\''") : rtl::String(1, c);
  return quoted + u"'";
}

}  // namespace

std::string HtmlEscape(const rtl::String& Text) {
  std::string out;
  for (const char c : rtl::StringToUtf8(Text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string NotFoundPage(const rtl::String& Path) {
  return Page("Not Found", "<p>The archive holds nothing at " + Code(Path) + ".</p>\n");
}

std::string NoStartPage(const std::vector<TTopName>& Top, std::size_t Count, const rtl::String& ArchiveName) {
  std::string body = "<p>The archive holds no start page at its top: no <code>index.html</code>, <code>index.htm</code> or "
                     "<code>default.htm</code>.</p>\n";
  if (Top.empty()) return Page("No start page", body + "<p>The archive is empty.</p>\n");
  body += "<p>Its top holds:</p>\n<ul>\n";
  const TTopName* site = nullptr;
  std::size_t sites = 0;
  for (const TTopName& t : Top) {
    body += "<li>";
    if (t.HoldsStartPage) {
      body += "<a href=\"/" + HtmlEscape(t.Name) + "\">" + Code(t.Name) + "</a>, a folder with a start page";
      site = &t;
      ++sites;
    } else {
      body += Code(t.Name) + (t.Folder ? ", a folder" : "");
    }
    body += "</li>\n";
  }
  if (Count > Top.size()) body += "<li>and " + std::to_string(Count - Top.size()) + " more</li>\n";
  body += "</ul>\n";
  // A site zipped with its folder: the archive should hold what is in the folder.
  const rtl::String folder = sites == 1 ? site->Name.substr(0, site->Name.size() - 1) : rtl::String(u"my-site");
  body += "<p>Zip a site's folder so that its contents lie at the archive's top, not the folder itself"
          + std::string(sites == 1 ? " (here " + Code(site->Name) + ")" : "") + ":</p>\n<pre>cd " + HtmlEscape(ShellWord(folder)) +
          " &amp;&amp; rm -f ../" + HtmlEscape(ShellWord(ArchiveName)) + " &amp;&amp; zip -r ../" + HtmlEscape(ShellWord(ArchiveName)) +
          " . &amp;&amp; cd ..</pre>\n";
  return Page("No start page", body);
}

}  // namespace server
