#pragma once
// The web view's interfaces that the resource server calls for one request.
#include <cstdint>

#include "platform/com/Stream.h"
#include "platform/com/Unknown.h"

namespace webview {

using com::HRESULT;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;

enum COREWEBVIEW2_WEB_RESOURCE_CONTEXT : std::int32_t {
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT = 1,
};

struct ICoreWebView2WebResourceResponse : com::IUnknown {
  virtual HRESULT Get_Content(com::IStream** content) = 0;
  virtual HRESULT Get_StatusCode(int* statusCode) = 0;
  // The text is allocated with CoTaskMemAlloc; the caller frees it.
  virtual HRESULT Get_ReasonPhrase(LPWSTR* reasonPhrase) = 0;
  // The header text as given when the response was created: "Name: value" lines.
  virtual HRESULT Get_Headers(LPWSTR* headers) = 0;
};

struct ICoreWebView2WebResourceRequest : com::IUnknown {
  // The text is allocated with CoTaskMemAlloc; the caller frees it with CoTaskMemFree.
  virtual HRESULT Get_uri(LPWSTR* uri) = 0;
  virtual HRESULT Get_Method(LPWSTR* method) = 0;
  virtual HRESULT Get_Content(com::IStream** content) = 0;
  virtual HRESULT Set_Content(com::IStream* content) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs : com::IUnknown {
  virtual HRESULT Get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT Get_Response(ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT Set_Response(ICoreWebView2WebResourceResponse* response) = 0;
  virtual HRESULT Get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) = 0;
};

struct ICoreWebView2Environment : com::IUnknown {
  virtual HRESULT CreateWebResourceResponse(com::IStream* content, int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers,
                                            ICoreWebView2WebResourceResponse** response) = 0;
};

// Copies a text into memory the receiver frees with CoTaskMemFree.
LPWSTR CoTaskMemString(std::u16string_view s);

}  // namespace webview
