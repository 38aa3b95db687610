/*
 * Hands out copies of texts and counted references to objects, so what a caller receives does not
 * depend on the lifetime of the object it came from. OutString and OutInterface keep that rule for
 * the getters. ReadResponse is the receiving side: it collects a response through the same getters
 * and frees the text copies.
 */
#include "platform/webview/WebResource.h"

#include <cstring>
#include <memory>

namespace webview {

using com::ComPtr;
using com::E_POINTER;
using com::S_OK;

// The size is in bytes: "ab" takes (2 + 1) * 2 = 6, of which 4 are copied and the last 2 hold the
// terminator. Null means that the allocation failed.
LPWSTR CoTaskMemString(std::u16string_view s) {
  auto* p = static_cast<char16_t*>(com::CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
  p[s.size()] = 0;
  return p;
}

namespace {

// An empty text still gets a buffer holding just its terminator, so a null text can only mean that
// memory ran out.
HRESULT OutString(const rtl::String& s, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = CoTaskMemString(s);
  return *out ? S_OK : com::E_OUTOFMEMORY;
}

// A null object is a success too: *out is then null with S_OK, so the caller must test the
// pointer. Otherwise the added reference is the caller's to release.
template <class T>
HRESULT OutInterface(const ComPtr<T>& p, T** out) {
  if (!out) return E_POINTER;
  *out = p.get();
  if (*out) (*out)->AddRef();
  return S_OK;
}

}  // namespace

TWebResourceResponse::TWebResourceResponse(com::IStream* Content, int StatusCode, rtl::String ReasonPhrase, rtl::String Headers)
    : FContent(Content), FStatusCode(StatusCode), FReasonPhrase(std::move(ReasonPhrase)), FHeaders(std::move(Headers)) {}
HRESULT TWebResourceResponse::Get_Content(com::IStream** content) { return OutInterface(FContent, content); }
HRESULT TWebResourceResponse::Get_StatusCode(int* statusCode) {
  if (!statusCode) return E_POINTER;
  *statusCode = FStatusCode;
  return S_OK;
}
HRESULT TWebResourceResponse::Get_ReasonPhrase(LPWSTR* reasonPhrase) { return OutString(FReasonPhrase, reasonPhrase); }
HRESULT TWebResourceResponse::Get_Headers(LPWSTR* headers) { return OutString(FHeaders, headers); }

TWebResourceRequest::TWebResourceRequest(rtl::String Uri, rtl::String Method) : FUri(std::move(Uri)), FMethod(std::move(Method)) {}
HRESULT TWebResourceRequest::Get_uri(LPWSTR* uri) { return OutString(FUri, uri); }
HRESULT TWebResourceRequest::Get_Method(LPWSTR* method) { return OutString(FMethod, method); }
HRESULT TWebResourceRequest::Get_Content(com::IStream** content) { return OutInterface(FContent, content); }
HRESULT TWebResourceRequest::Set_Content(com::IStream* content) {
  FContent = ComPtr<com::IStream>(content);
  return S_OK;
}

TWebResourceRequestedArgs::TWebResourceRequestedArgs(ICoreWebView2WebResourceRequest* Request) : FRequest(Request) {}
HRESULT TWebResourceRequestedArgs::Get_Request(ICoreWebView2WebResourceRequest** request) { return OutInterface(FRequest, request); }
HRESULT TWebResourceRequestedArgs::Get_Response(ICoreWebView2WebResourceResponse** response) { return OutInterface(FResponse, response); }
// Replaces an earlier response; null withdraws it, as is done when a handler throws.
HRESULT TWebResourceRequestedArgs::Set_Response(ICoreWebView2WebResourceResponse* response) {
  FResponse = ComPtr<ICoreWebView2WebResourceResponse>(response);
  return S_OK;
}
// The context is ALL whatever the request is for, so a handler cannot tell a document by it.
HRESULT TWebResourceRequestedArgs::Get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) {
  if (!context) return E_POINTER;
  *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
  return S_OK;
}

HRESULT TEnvironment::CreateWebResourceResponse(com::IStream* content, int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers,
                                                ICoreWebView2WebResourceResponse** response) {
  if (!response) return E_POINTER;
  // A null reason or header text is stored as an empty one, since a string cannot be built from a
  // null pointer.
  auto* r = new TWebResourceResponse(content, statusCode, reasonPhrase ? reasonPhrase : u"", headers ? headers : u"");
  r->AddRef();
  *response = r;
  return S_OK;
}

TResponseData ReadResponse(ICoreWebView2WebResourceResponse* response) {
  TResponseData d;
  // Without a response the defaults stand: status 0, empty texts and no content.
  if (!response) return d;
  response->Get_StatusCode(&d.StatusCode);
  auto take = [](LPWSTR p) {
    rtl::String s = p ? rtl::String(p) : rtl::String();
    com::CoTaskMemFree(p);
    return s;
  };
  // Both start as null because the getters' results are not checked: one that fails without
  // writing its pointer yields an empty text.
  LPWSTR reason = nullptr, headers = nullptr;
  response->Get_ReasonPhrase(&reason);
  d.ReasonPhrase = take(reason);
  response->Get_Headers(&headers);
  d.Headers = take(headers);
  response->Get_Content(d.Content.put());
  return d;
}

}  // namespace webview
