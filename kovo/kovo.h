/* kovo: streaming archive library, public interface.
 * Plain C: opaque handles, status codes and constants; compiles as C and
 * as C++, and every function has C linkage. */
#ifndef KOVO_H_INCLUDED
#define KOVO_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <time.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kovo;
struct kovo_entry;

/* ==== status codes, error numbers, format and compression codes, extraction flags, version queries ==== */

/* ---- end of frame ---- */


/* ==== handles: accessors, error record, dispatchers ==== */

/* ---- end of frame ---- */


/* ==== entries ==== */

/* ---- end of entry ---- */


/* ==== entry ACLs, file flags and extended attributes ==== */

/* ---- end of entry ---- */


/* ==== hard-link resolver ==== */

/* ---- end of linkresolver ---- */


/* ==== reader handle, formats and iteration ==== */

/* ---- end of read ---- */


/* ==== client sources and extraction conveniences ==== */

/* ---- end of read ---- */


/* ==== read filters ==== */

/* ---- end of readfilters ---- */


/* ==== format readers ==== */

/* ---- end of readformats ---- */


/* ==== writer handle and block output ==== */

/* ---- end of write ---- */


/* ==== write filters ==== */

/* ---- end of writefilters ---- */


/* ==== format writers ==== */

/* ---- end of writeformats ---- */


/* ==== disk writer ==== */

/* ---- end of writedisk ---- */


/* ==== disk reader ==== */

/* ---- end of readdisk ---- */


#ifdef __cplusplus
}
#endif

#endif /* KOVO_H_INCLUDED */
