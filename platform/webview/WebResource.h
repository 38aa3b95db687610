/*
 * Carries one request to a handler and the handler's answer back. A TWebResourceRequest is wrapped
 * in a TWebResourceRequestedArgs; the handler has TEnvironment make a response and stores it with
 * Set_Response. ReadResponse then flattens that response into a TResponseData, so an engine needs
 * no interface calls for status, reason and headers.
 */
#pragma once
// Engine-neutral objects behind the web view interfaces: one request, its event arguments, the
// response a handler sets, and the environment that creates responses. Every browser control
// builds its requests from these.
#include "platform/rtl/String.h"
#include "platform/webview/WebView2.h"

namespace webview {

class TWebResourceResponse : public com::TInterfacedObject<ICoreWebView2WebResourceResponse> {
 public:
  TWebResourceResponse(com::IStream* Content, int StatusCode, rtl::String ReasonPhrase, rtl::String Headers);
  HRESULT Get_Content(com::IStream** content) override;
  HRESULT Get_StatusCode(int* statusCode) override;
  HRESULT Get_ReasonPhrase(LPWSTR* reasonPhrase) override;
  HRESULT Get_Headers(LPWSTR* headers) override;

 private:
  // Null for a response created without a body.
  com::ComPtr<com::IStream> FContent;
  int FStatusCode;
  rtl::String FReasonPhrase, FHeaders;
};

class TWebResourceRequest : public com::TInterfacedObject<ICoreWebView2WebResourceRequest> {
 public:
  TWebResourceRequest(rtl::String Uri, rtl::String Method);
  HRESULT Get_uri(LPWSTR* uri) override;
  HRESULT Get_Method(LPWSTR* method) override;
  HRESULT Get_Content(com::IStream** content) override;
  HRESULT Set_Content(com::IStream* content) override;

 private:
  rtl::String FUri, FMethod;
  // Null until Set_Content is called, since the constructor takes no body.
  com::ComPtr<com::IStream> FContent;
};

class TWebResourceRequestedArgs : public com::TInterfacedObject<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit TWebResourceRequestedArgs(ICoreWebView2WebResourceRequest* Request);
  HRESULT Get_Request(ICoreWebView2WebResourceRequest** request) override;
  HRESULT Get_Response(ICoreWebView2WebResourceResponse** response) override;
  HRESULT Set_Response(ICoreWebView2WebResourceResponse* response) override;
  HRESULT Get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override;
  // Borrowed: unlike Get_Response it adds no reference, so the pointer must not be released and is
  // good only while this object lives and keeps the same response.
  ICoreWebView2WebResourceResponse* Response() const { return FResponse.get(); }

 private:
  com::ComPtr<ICoreWebView2WebResourceRequest> FRequest;
  // Null until a handler sets a response, and again after Set_Response with null.
  com::ComPtr<ICoreWebView2WebResourceResponse> FResponse;
};

// Keeps no state of its own, so one instance can make the responses for many requests.
class TEnvironment : public com::TInterfacedObject<ICoreWebView2Environment> {
 public:
  HRESULT CreateWebResourceResponse(com::IStream* content, int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers,
                                    ICoreWebView2WebResourceResponse** response) override;
};

// A response as a control hands it to its engine.
struct TResponseData {
  int StatusCode = 0;
  rtl::String ReasonPhrase;
  rtl::String Headers;
  // Holds a reference of its own, so the stream can outlive the response it was read from.
  com::ComPtr<com::IStream> Content;
};
TResponseData ReadResponse(ICoreWebView2WebResourceResponse* response);

}  // namespace webview
