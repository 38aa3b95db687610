#include "platform/com/HResult.h"

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"

namespace com {

rtl::String SysErrorMessage(HRESULT hr) {
  switch (hr) {
    case S_OK: return u"The operation completed successfully";
    case E_NOTIMPL: return u"Not implemented";
    case E_NOINTERFACE: return u"No such interface supported";
    case E_POINTER: return u"Invalid pointer";
    case E_ABORT: return u"Operation aborted";
    case E_FAIL: return u"Unspecified error";
    case E_UNEXPECTED: return u"Catastrophic failure";
    case E_ACCESSDENIED: return u"Access is denied";
    case E_OUTOFMEMORY: return u"Not enough memory resources are available to complete this operation";
    case E_INVALIDARG: return u"The parameter is incorrect";
    case HRESULT_FILE_NOT_FOUND: return u"The system cannot find the file specified";
    case STG_E_INVALIDFUNCTION: return u"Unable to perform requested operation";
    case STG_E_INVALIDPOINTER: return u"Invalid pointer error";
    case STG_E_READFAULT: return u"A disk error occurred during a read operation";
    default: return {};
  }
}

void OleCheck(HRESULT hr) {
  if (SUCCEEDED(hr)) return;
  rtl::String text = SysErrorMessage(hr);
  if (text.empty()) text = rtl::Format(u"OLE error %.8x", {std::int64_t{hr}});
  throw rtl::EOleSysError(std::move(text), hr);
}

}  // namespace com
