// The report text arrives on standard input, whole, as raw bytes.
#pragma once

#include <QByteArray>

namespace zindle::viewer {

// Reads standard input to its end. Bytes pass unchanged ("\r\n" stays "\r\n").
QByteArray ReadAllStandardInput();

}  // namespace zindle::viewer
