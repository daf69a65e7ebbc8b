// The exported interface only carries the table of virtual operations.
#include "kavrin/SSLTransInterface.h"

namespace Kavrin {

CSSLTransInterface::CSSLTransInterface() = default;

CSSLTransInterface::~CSSLTransInterface() = default;

}  // namespace Kavrin
