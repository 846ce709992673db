// The library's internal helpers live in kovo_lib::detail, out of the names
// C and C++ reserve for the implementation and out of the way of programs
// that link the static library. The public handle type is `struct kovo`,
// so the namespace cannot be called kovo; inside the library every unit
// spells the helpers detail::name through this alias.
#ifndef KOVO_CORE_DETAIL_H_INCLUDED
#define KOVO_CORE_DETAIL_H_INCLUDED

namespace kovo_lib::detail {}
namespace detail = kovo_lib::detail;

#endif // KOVO_CORE_DETAIL_H_INCLUDED
