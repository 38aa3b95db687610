#pragma once
// The exception classes of the system, each carrying its message as UTF-16.
#include <cstdint>
#include <exception>
#include <string>

#include "platform/rtl/String.h"
#include <utility>

namespace rtl {

class Exception : public std::exception {
 public:
  explicit Exception(String Message);
  const String& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FUtf8.c_str(); }

 private:
  String FMessage;
  std::string FUtf8;
};

class EArgumentException : public Exception {
 public:
  using Exception::Exception;
};

class EArgumentNilException : public EArgumentException {
 public:
  using EArgumentException::EArgumentException;
};

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class EZipException : public Exception {
 public:
  using Exception::Exception;
};

class EOleSysError : public Exception {
 public:
  EOleSysError(String Message, std::int32_t ErrorCode) : Exception(std::move(Message)), FErrorCode(ErrorCode) {}
  std::int32_t ErrorCode() const noexcept { return FErrorCode; }

 private:
  std::int32_t FErrorCode;
};

// The message of any exception as UTF-16: ours as they are, others from what().
String ExceptionMessage(const std::exception& e);

}  // namespace rtl
