// Free-form date parser for --newer and --newer-mtime: "2004-03-01 12:00
// UTC", "yesterday", "last friday", "2 weeks ago", "Jun 17, 2001 3pm EST".
//
// A tokenizer with a keyword table feeds a hand-written parser that tries
// phrase recognisers in a fixed order (time, zone, date, weekday, relative
// unit, bare number). The calendar conversion accepts 1970 to 2038 and
// handles the local time zone and daylight saving. Zone values are seconds
// west of UTC, as in the classic table: "est" is 18000.
//
// Every number and sum is checked for overflow; text that would overflow,
// and relative months that land on a day the target month lacks, fail.
#include "ktape.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int kEpochYear = 1970;
constexpr int kMaxTokens = 255;
constexpr size_t kMaxWord = 63;

// Token kinds; punctuation is carried as the character itself.
enum : int {
  tAGO = 260,
  tDAY,
  tDAYZONE,
  tAMPM,
  tMONTH,
  tMONTH_UNIT,
  tSEC_UNIT,
  tUNUMBER,
  tZONE,
  tDST,
};

enum DSTMODE { DSTon, DSToff, DSTmaybe };

struct token {
  int token;
  int64_t value;
};

struct gdstate {
  struct token *tokenp;
  int HaveYear;
  int HaveMonth;
  int HaveDay;
  int HaveWeekDay;
  int HaveTime;
  int HaveZone;
  int HaveRel;
  int64_t Timezone;
  int64_t Day;
  int64_t Hour;
  int64_t Minutes;
  int64_t Month;
  int64_t Seconds;
  int64_t Year;
  enum DSTMODE DSTmode;
  int64_t DayOrdinal;
  int64_t DayNumber;
  int64_t RelMonth;
  int64_t RelSeconds;
};

struct LEXICON {
  size_t abbrev; // shortest accepted prefix; 0: the full word
  const char *name;
  int type;
  int64_t value;
};

} // namespace

// The first entry that matches wins, so order matters: "mon" is Monday,
// not months; "sec" is seconds; "t" is a military zone letter.
static constexpr LEXICON TimeWords[] = {
    {0, "am", tAMPM, 0},
    {0, "pm", tAMPM, 1},

    {3, "january", tMONTH, 1},
    {3, "february", tMONTH, 2},
    {3, "march", tMONTH, 3},
    {3, "april", tMONTH, 4},
    {3, "may", tMONTH, 5},
    {3, "june", tMONTH, 6},
    {3, "july", tMONTH, 7},
    {3, "august", tMONTH, 8},
    {3, "september", tMONTH, 9},
    {3, "october", tMONTH, 10},
    {3, "november", tMONTH, 11},
    {3, "december", tMONTH, 12},

    {2, "sunday", tDAY, 0},
    {3, "monday", tDAY, 1},
    {2, "tuesday", tDAY, 2},
    {3, "wednesday", tDAY, 3},
    {2, "thursday", tDAY, 4},
    {2, "friday", tDAY, 5},
    {2, "saturday", tDAY, 6},

    {0, "gmt", tZONE, 0 * kHour},
    {0, "ut", tZONE, 0 * kHour},
    {0, "utc", tZONE, 0 * kHour},
    {0, "wet", tZONE, 0 * kHour},
    {0, "bst", tDAYZONE, 0 * kHour},
    {0, "wat", tZONE, 1 * kHour},
    {0, "at", tZONE, 2 * kHour},
    {0, "nft", tZONE, 3 * kHour + 30 * kMinute},
    {0, "nst", tZONE, 3 * kHour + 30 * kMinute},
    {0, "ndt", tDAYZONE, 3 * kHour + 30 * kMinute},
    {0, "ast", tZONE, 4 * kHour},
    {0, "adt", tDAYZONE, 4 * kHour},
    {0, "est", tZONE, 5 * kHour},
    {0, "edt", tDAYZONE, 5 * kHour},
    {0, "cst", tZONE, 6 * kHour},
    {0, "cdt", tDAYZONE, 6 * kHour},
    {0, "mst", tZONE, 7 * kHour},
    {0, "mdt", tDAYZONE, 7 * kHour},
    {0, "pst", tZONE, 8 * kHour},
    {0, "pdt", tDAYZONE, 8 * kHour},
    {0, "yst", tZONE, 9 * kHour},
    {0, "ydt", tDAYZONE, 9 * kHour},
    {0, "hst", tZONE, 10 * kHour},
    {0, "hdt", tDAYZONE, 10 * kHour},
    {0, "cat", tZONE, 10 * kHour},
    {0, "ahst", tZONE, 10 * kHour},
    {0, "nt", tZONE, 11 * kHour},
    {0, "idlw", tZONE, 12 * kHour},
    {0, "cet", tZONE, -1 * kHour},
    {0, "met", tZONE, -1 * kHour},
    {0, "mewt", tZONE, -1 * kHour},
    {0, "mest", tDAYZONE, -1 * kHour},
    {0, "swt", tZONE, -1 * kHour},
    {0, "sst", tDAYZONE, -1 * kHour},
    {0, "fwt", tZONE, -1 * kHour},
    {0, "fst", tDAYZONE, -1 * kHour},
    {0, "eet", tZONE, -2 * kHour},
    {0, "bt", tZONE, -3 * kHour},
    {0, "it", tZONE, -3 * kHour - 30 * kMinute},
    {0, "zp4", tZONE, -4 * kHour},
    {0, "zp5", tZONE, -5 * kHour},
    {0, "ist", tZONE, -5 * kHour - 30 * kMinute},
    {0, "zp6", tZONE, -6 * kHour},
    {0, "wast", tZONE, -7 * kHour},
    {0, "wadt", tDAYZONE, -7 * kHour},
    {0, "jt", tZONE, -7 * kHour - 30 * kMinute},
    {0, "cct", tZONE, -8 * kHour},
    {0, "jst", tZONE, -9 * kHour},
    {0, "cast", tZONE, -9 * kHour - 30 * kMinute},
    {0, "cadt", tDAYZONE, -9 * kHour - 30 * kMinute},
    {0, "east", tZONE, -10 * kHour},
    {0, "eadt", tDAYZONE, -10 * kHour},
    {0, "gst", tZONE, -10 * kHour},
    {0, "nzt", tZONE, -12 * kHour},
    {0, "nzst", tZONE, -12 * kHour},
    {0, "nzdt", tDAYZONE, -12 * kHour},
    {0, "idle", tZONE, -12 * kHour},

    {0, "dst", tDST, 0},

    {4, "years", tMONTH_UNIT, 12},
    {5, "months", tMONTH_UNIT, 1},
    {9, "fortnights", tSEC_UNIT, 14 * kDay},
    {4, "weeks", tSEC_UNIT, 7 * kDay},
    {3, "days", tSEC_UNIT, kDay},
    {4, "hours", tSEC_UNIT, kHour},
    {3, "minutes", tSEC_UNIT, kMinute},
    {3, "seconds", tSEC_UNIT, 1},

    {0, "tomorrow", tSEC_UNIT, kDay},
    {0, "yesterday", tSEC_UNIT, -kDay},
    {0, "today", tSEC_UNIT, 0},
    {0, "now", tSEC_UNIT, 0},
    {0, "last", tUNUMBER, -1},
    {0, "this", tSEC_UNIT, 0},
    {0, "next", tUNUMBER, 2},
    {0, "first", tUNUMBER, 1},
    {0, "1st", tUNUMBER, 1},
    {0, "2nd", tUNUMBER, 2},
    {0, "third", tUNUMBER, 3},
    {0, "3rd", tUNUMBER, 3},
    {0, "fourth", tUNUMBER, 4},
    {0, "4th", tUNUMBER, 4},
    {0, "fifth", tUNUMBER, 5},
    {0, "5th", tUNUMBER, 5},
    {0, "sixth", tUNUMBER, 6},
    {0, "seventh", tUNUMBER, 7},
    {0, "eighth", tUNUMBER, 8},
    {0, "ninth", tUNUMBER, 9},
    {0, "tenth", tUNUMBER, 10},
    {0, "eleventh", tUNUMBER, 11},
    {0, "twelfth", tUNUMBER, 12},
    {0, "ago", tAGO, 1},

    // Military zone letters, counted the other way from the usual
    // convention: "a" is one hour behind UTC. "j" is not a zone.
    {0, "a", tZONE, 1 * kHour},
    {0, "b", tZONE, 2 * kHour},
    {0, "c", tZONE, 3 * kHour},
    {0, "d", tZONE, 4 * kHour},
    {0, "e", tZONE, 5 * kHour},
    {0, "f", tZONE, 6 * kHour},
    {0, "g", tZONE, 7 * kHour},
    {0, "h", tZONE, 8 * kHour},
    {0, "i", tZONE, 9 * kHour},
    {0, "k", tZONE, 10 * kHour},
    {0, "l", tZONE, 11 * kHour},
    {0, "m", tZONE, 12 * kHour},
    {0, "n", tZONE, -1 * kHour},
    {0, "o", tZONE, -2 * kHour},
    {0, "p", tZONE, -3 * kHour},
    {0, "q", tZONE, -4 * kHour},
    {0, "r", tZONE, -5 * kHour},
    {0, "s", tZONE, -6 * kHour},
    {0, "t", tZONE, -7 * kHour},
    {0, "u", tZONE, -8 * kHour},
    {0, "v", tZONE, -9 * kHour},
    {0, "w", tZONE, -10 * kHour},
    {0, "x", tZONE, -11 * kHour},
    {0, "y", tZONE, -12 * kHour},
    {0, "z", tZONE, 0 * kHour},
};

static bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

static bool is_alpha(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

static bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns the next token of `*in` and advances it; 0 at the end, and -1
// for a number too large to hold.
static int nexttoken(const char **in, int64_t *value) {
  const char *s = *in;
  for (;;) {
    while (is_space(*s))
      ++s;
    if (*s != '(')
      break;
    // A comment, nested parentheses counted; the end of the text
    // inside one ends the tokens.
    int depth = 0;
    do {
      if (*s == '\0') {
        *in = s;
        return 0;
      }
      if (*s == '(')
        ++depth;
      else if (*s == ')')
        --depth;
      ++s;
    } while (depth > 0);
  }

  // A word of letters, digits and dots, lower-cased, dots dropped.
  char word[kMaxWord + 1];
  size_t len = 0;
  const char *src = s;
  while (len < kMaxWord && (is_alpha(*src) || is_digit(*src) || *src == '.')) {
    if (*src != '.')
      word[len++] = static_cast<char>(std::tolower(static_cast<unsigned char>(*src)));
    ++src;
  }
  const std::string_view w(word, len);
  for (const LEXICON &lx : TimeWords) {
    const std::string_view name(lx.name);
    const size_t need = lx.abbrev != 0 ? lx.abbrev : name.size();
    if (len >= need && name.starts_with(w)) {
      *in = src;
      *value = lx.value;
      return lx.type;
    }
  }

  if (is_digit(*s)) {
    int64_t n = 0;
    for (; is_digit(*s); ++s) {
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, *s - '0', &n)) {
        *in = s;
        return -1;
      }
    }
    *in = s;
    *value = n;
    return tUNUMBER;
  }

  *in = *s != '\0' ? s + 1 : s;
  return static_cast<unsigned char>(*s);
}

// Sets `*out` to a * b + c; false on overflow.
static bool mul_add(int64_t a, int64_t b, int64_t c, int64_t *out) {
  int64_t p;
  return !__builtin_mul_overflow(a, b, &p) && !__builtin_add_overflow(p, c, out);
}

// "+0700" is seven hours east of UTC, so its Timezone is negative.
static bool zone_offset(int64_t hhmm, int64_t *out) {
  int64_t hours;
  return mul_add(hhmm / 100, kHour, (hhmm % 100) * kMinute, &hours) &&
         !__builtin_mul_overflow(hours, -1, out);
}

// Recogniser results: a phrase was taken, none applies here, or the
// phrase is malformed and the whole text fails.
enum class Phrase { taken, none, fail };

static Phrase timephrase(struct gdstate *g) {
  struct token *t = g->tokenp;
  if (t[0].token == tUNUMBER && t[1].token == ':' && t[2].token == tUNUMBER && t[3].token == ':' &&
      t[4].token == tUNUMBER) {
    g->Hour = t[0].value;
    g->Minutes = t[2].value;
    g->Seconds = t[4].value;
    t += 5;
  } else if (t[0].token == tUNUMBER && t[1].token == ':' && t[2].token == tUNUMBER) {
    g->Hour = t[0].value;
    g->Minutes = t[2].value;
    g->Seconds = 0;
    t += 3;
  } else if (t[0].token == tUNUMBER && t[1].token == tAMPM) {
    g->Hour = t[0].value;
    g->Minutes = 0;
    g->Seconds = 0;
    t += 1;
  } else {
    return Phrase::none;
  }
  g->HaveTime++;

  if (t[0].token == tAMPM) {
    if (g->Hour == 12)
      g->Hour = 0;
    if (t[0].value == 1)
      g->Hour += 12;
    t += 1;
  }

  if ((t[0].token == '+' || t[0].token == '-') && t[1].token == tUNUMBER) {
    int64_t tz;
    if (!zone_offset(t[1].value, &tz))
      return Phrase::fail;
    g->HaveZone++;
    g->DSTmode = DSToff;
    g->Timezone = t[0].token == '+' ? tz : -tz;
    t += 2;
  }
  g->tokenp = t;
  return Phrase::taken;
}

static Phrase zonephrase(struct gdstate *g) {
  struct token *t = g->tokenp;
  if (t[0].token == tZONE && t[1].token == tDST) {
    g->Timezone = t[0].value;
    g->DSTmode = DSTon;
    t += 2;
  } else if (t[0].token == tZONE) {
    g->Timezone = t[0].value;
    g->DSTmode = DSToff;
    t += 1;
  } else if (t[0].token == tDAYZONE) {
    g->Timezone = t[0].value;
    g->DSTmode = DSTon;
    t += 1;
  } else {
    return Phrase::none;
  }
  g->HaveZone++;
  g->tokenp = t;
  return Phrase::taken;
}

static void set_date(struct gdstate *g, int64_t year, int64_t month, int64_t day) {
  g->Year = year;
  g->Month = month;
  g->Day = day;
  g->HaveYear++;
  g->HaveMonth++;
  g->HaveDay++;
}

static void set_month_day(struct gdstate *g, int64_t month, int64_t day) {
  g->Month = month;
  g->Day = day;
  g->HaveMonth++;
  g->HaveDay++;
}

static Phrase datephrase(struct gdstate *g) {
  struct token *t = g->tokenp;
  const auto is = [t](int i, int kind) { return t[i].token == kind; };

  if (is(0, tUNUMBER) && is(1, '/') && is(2, tUNUMBER) && is(3, '/') && is(4, tUNUMBER)) {
    // yyyy/mm/dd when the first cannot be a month, else mm/dd/yy.
    if (t[0].value >= 13)
      set_date(g, t[0].value, t[2].value, t[4].value);
    else
      set_date(g, t[4].value, t[0].value, t[2].value);
    g->tokenp = t + 5;
  } else if (is(0, tUNUMBER) && is(1, '/') && is(2, tUNUMBER)) {
    set_month_day(g, t[0].value, t[2].value);
    g->tokenp = t + 3;
  } else if (is(0, tUNUMBER) && is(1, '-') && is(2, tUNUMBER) && is(3, '-') && is(4, tUNUMBER)) {
    set_date(g, t[0].value, t[2].value, t[4].value);
    g->tokenp = t + 5;
  } else if (is(0, tUNUMBER) && is(1, '-') && is(2, tMONTH) && is(3, '-') && is(4, tUNUMBER)) {
    // dd-mon-yyyy or yyyy-mon-dd.
    if (t[0].value < 32)
      set_date(g, t[4].value, t[2].value, t[0].value);
    else
      set_date(g, t[0].value, t[2].value, t[4].value);
    g->tokenp = t + 5;
  } else if (is(0, tMONTH) && is(1, tUNUMBER) && is(2, ',') && is(3, tUNUMBER)) {
    set_date(g, t[3].value, t[0].value, t[1].value);
    g->tokenp = t + 4;
  } else if (is(0, tMONTH) && is(1, tUNUMBER)) {
    set_month_day(g, t[0].value, t[1].value);
    g->tokenp = t + 2;
  } else if (is(0, tUNUMBER) && is(1, tMONTH) && is(2, tUNUMBER)) {
    set_date(g, t[2].value, t[1].value, t[0].value);
    g->tokenp = t + 3;
  } else if (is(0, tUNUMBER) && is(1, tMONTH)) {
    set_month_day(g, t[1].value, t[0].value);
    g->tokenp = t + 2;
  } else {
    return Phrase::none;
  }
  return Phrase::taken;
}

static Phrase dayphrase(struct gdstate *g) {
  struct token *t = g->tokenp;
  if (t[0].token == tDAY) {
    g->DayOrdinal = 1;
    g->DayNumber = t[0].value;
    t += 1;
    if (t[0].token == ',')
      t += 1;
  } else if (t[0].token == tUNUMBER && t[1].token == tDAY) {
    g->DayOrdinal = t[0].value;
    g->DayNumber = t[1].value;
    t += 2;
  } else {
    return Phrase::none;
  }
  g->HaveWeekDay++;
  g->tokenp = t;
  return Phrase::taken;
}

static Phrase relunitphrase(struct gdstate *g) {
  struct token *t = g->tokenp;
  int64_t amount;
  int unit;
  if ((t[0].token == '-' || t[0].token == '+') && t[1].token == tUNUMBER &&
      (t[2].token == tSEC_UNIT || t[2].token == tMONTH_UNIT)) {
    amount = t[1].value;
    if (t[0].token == '-')
      amount = -amount; // cannot overflow: numbers are >= 0
    unit = 2;
  } else if (t[0].token == tUNUMBER && (t[1].token == tSEC_UNIT || t[1].token == tMONTH_UNIT)) {
    amount = t[0].value;
    unit = 1;
  } else if (t[0].token == tSEC_UNIT || t[0].token == tMONTH_UNIT) {
    amount = 1;
    unit = 0;
  } else {
    return Phrase::none;
  }
  int64_t *const rel = t[unit].token == tSEC_UNIT ? &g->RelSeconds : &g->RelMonth;
  if (!mul_add(amount, t[unit].value, *rel, rel))
    return Phrase::fail;
  t += unit + 1;
  g->HaveRel++;
  if (t[0].token == tAGO) {
    // Numbers are never negative, so neither sum is INT64_MIN
    // unless built from many large terms; check anyway.
    if (g->RelSeconds == INT64_MIN || g->RelMonth == INT64_MIN)
      return Phrase::fail;
    g->RelSeconds = -g->RelSeconds;
    g->RelMonth = -g->RelMonth;
    t += 1;
  }
  g->tokenp = t;
  return Phrase::taken;
}

static Phrase numberphrase(struct gdstate *g) {
  struct token *t = g->tokenp;
  if (t[0].token != tUNUMBER)
    return Phrase::none;
  const int64_t n = t[0].value;
  if (g->HaveTime && !g->HaveYear && !g->HaveRel) {
    g->Year = n;
    g->HaveYear++;
  } else if (n > 10000) {
    // yyyymmdd
    set_date(g, n / 10000, (n / 100) % 100, n % 100);
  } else if (n < 24) {
    g->Hour = n;
    g->Minutes = 0;
    g->Seconds = 0;
    g->HaveTime++;
  } else if (n / 100 < 24 && n % 100 < 60) {
    // hhmm
    g->Hour = n / 100;
    g->Minutes = n % 100;
    g->Seconds = 0;
    g->HaveTime++;
  } else {
    return Phrase::fail;
  }
  g->tokenp = t + 1;
  return Phrase::taken;
}

static bool local_tm(int64_t t, struct tm *out) {
  const time_t tt = static_cast<time_t>(t);
  return localtime_r(&tt, out) != nullptr;
}

// Seconds since the epoch of a date and time in the zone `tz` (seconds
// west of UTC), or -1 when a field is out of range.
static int64_t Convert(int64_t Month, int64_t Day, int64_t Year, int64_t Hours, int64_t Minutes,
                       int64_t Seconds, int64_t tz, enum DSTMODE dst) {
  int DaysInMonth[12] = {31, 0, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Year >= 0 && Year < 69)
    Year += 2000;
  else if (Year >= 69 && Year < 100)
    Year += 1900;
  const bool leap = Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0);
  DaysInMonth[1] = leap ? 29 : 28;
  if (Year < kEpochYear || Year > 2038 || Month < 1 || Month > 12 || Day < 1 ||
      Day > DaysInMonth[Month - 1])
    return -1;
  if (Hours < 0 || Hours > 23 || Minutes < 0 || Minutes > 59 || Seconds < 0 || Seconds > 59)
    return -1;

  int64_t julian = Day - 1;
  for (int i = 0; i < Month - 1; ++i)
    julian += DaysInMonth[i];
  for (int64_t y = kEpochYear; y < Year; ++y)
    julian += 365 + (y % 4 == 0 ? 1 : 0);
  julian *= kDay;
  julian += Hours * kHour + Minutes * kMinute + Seconds;
  if (__builtin_add_overflow(julian, tz, &julian))
    return -1;
  struct tm tm;
  if (dst == DSTon || (dst == DSTmaybe && local_tm(julian, &tm) && tm.tm_isdst > 0))
    julian -= kHour;
  return julian;
}

// The distance from `start` to `future`, corrected for a change of
// daylight saving between them, so that "+1 day" keeps the wall clock.
static bool DSTcorrect(int64_t start, int64_t future, int64_t *out) {
  struct tm s, f;
  if (!local_tm(start, &s) || !local_tm(future, &f))
    return false;
  const int startHour = (s.tm_hour + 1) % 24;
  const int futureHour = (f.tm_hour + 1) % 24;
  *out = (future - start) + (startHour - futureHour) * kHour;
  return true;
}

// The change that moves `start` by `months` calendar months, same day and
// time; false when the target day does not exist.
static bool RelativeMonth(int64_t start, int64_t tz, int64_t months, int64_t *out) {
  if (months == 0) {
    *out = 0;
    return true;
  }
  struct tm tm;
  if (!local_tm(start, &tm))
    return false;
  int64_t month;
  if (!mul_add(tm.tm_year + 1900, 12, tm.tm_mon, &month) ||
      __builtin_add_overflow(month, months, &month) || month < 0)
    return false;
  const int64_t future = Convert(month % 12 + 1, tm.tm_mday, month / 12, tm.tm_hour, tm.tm_min,
                                 tm.tm_sec, tz, DSTmaybe);
  if (future < 0)
    return false;
  return DSTcorrect(start, future, out);
}

// The change that moves `start` to the given weekday: the coming one for
// ordinal 1 (today counts), later ones for larger ordinals, and back a
// week for "last" (-1).
static bool RelativeDate(int64_t start, int64_t tz, enum DSTMODE dst, int64_t ordinal,
                         int64_t weekday, int64_t *out) {
  int64_t zoned;
  if (__builtin_sub_overflow(start, tz, &zoned))
    return false;
  const time_t t = static_cast<time_t>(zoned);
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr)
    return false;
  int64_t target = start + kDay * ((weekday - tm.tm_wday + 7) % 7);
  const int64_t weeks = ordinal <= 0 ? ordinal : ordinal - 1;
  if (!mul_add(weeks, 7 * kDay, target, &target))
    return false;
  if (dst == DSTmaybe)
    return DSTcorrect(start, target, out);
  *out = target - start;
  return true;
}

// Seconds between UTC and local time (b - a), leap days counted over the
// years; positive west of Greenwich.
static int64_t difftm(const struct tm *a, const struct tm *b) {
  const int ay = a->tm_year + (1900 - 1);
  const int by = b->tm_year + (1900 - 1);
  const int64_t days = (a->tm_yday - b->tm_yday) + ((ay >> 2) - (by >> 2)) - (ay / 100 - by / 100) +
                       ((ay / 100 >> 2) - (by / 100 >> 2)) + static_cast<int64_t>(ay - by) * 365;
  return kDay * days + kHour * (a->tm_hour - b->tm_hour) + kMinute * (a->tm_min - b->tm_min) +
         (a->tm_sec - b->tm_sec);
}

time_t get_date(time_t now, const char *text) {
  struct token tokens[kMaxTokens + 1];
  int count = 0;
  for (;;) {
    int64_t value = 0;
    const int tok = nexttoken(&text, &value);
    if (tok < 0)
      return -1;
    if (tok == 0)
      break;
    if (count == kMaxTokens)
      return -1;
    tokens[count].token = tok;
    tokens[count].value = value;
    ++count;
  }
  tokens[count].token = 0;
  tokens[count].value = 0;

  struct gdstate gds {};
  struct gdstate *const g = &gds;
  g->tokenp = tokens;
  while (g->tokenp->token != 0) {
    Phrase r = Phrase::none;
    for (auto recognise :
         {timephrase, zonephrase, datephrase, dayphrase, relunitphrase, numberphrase}) {
      r = recognise(g);
      if (r != Phrase::none)
        break;
    }
    if (r != Phrase::taken)
      return -1;
  }

  struct tm local;
  if (localtime_r(&now, &local) == nullptr)
    return -1;
  struct tm gmt;
  int64_t tzone = gmtime_r(&now, &gmt) != nullptr ? difftm(&gmt, &local) : 0;
  if (local.tm_isdst > 0)
    tzone += kHour;

  // The date defaults come from today as seen in the zone named, or
  // in local time.
  struct tm ref = local;
  if (!g->HaveZone) {
    g->Timezone = tzone;
    g->DSTmode = DSTmaybe;
  } else {
    int64_t zoned;
    if (__builtin_sub_overflow(static_cast<int64_t>(now), g->Timezone, &zoned))
      return -1;
    const time_t zt = static_cast<time_t>(zoned);
    if (gmtime_r(&zt, &ref) == nullptr)
      return -1;
  }
  if (!g->HaveYear)
    g->Year = ref.tm_year + 1900;
  if (!g->HaveMonth)
    g->Month = ref.tm_mon + 1;
  if (!g->HaveDay)
    g->Day = ref.tm_mday;

  if (g->HaveTime > 1 || g->HaveZone > 1 || g->HaveWeekDay > 1 || g->HaveYear > 1 ||
      g->HaveMonth > 1 || g->HaveDay > 1)
    return -1;

  int64_t start;
  if (g->HaveYear || g->HaveMonth || g->HaveDay || g->HaveTime || g->HaveWeekDay) {
    start = Convert(g->Month, g->Day, g->Year, g->Hour, g->Minutes, g->Seconds, g->Timezone,
                    g->DSTmode);
    if (start < 0)
      return -1;
  } else {
    start = now;
    if (!g->HaveRel)
      start -= ref.tm_hour * kHour + ref.tm_min * kMinute + ref.tm_sec;
  }

  int64_t delta;
  if (__builtin_add_overflow(start, g->RelSeconds, &start))
    return -1;
  if (!RelativeMonth(start, g->Timezone, g->RelMonth, &delta) ||
      __builtin_add_overflow(start, delta, &start))
    return -1;
  if (g->HaveWeekDay && !g->HaveYear && !g->HaveMonth && !g->HaveDay) {
    if (!RelativeDate(start, g->Timezone, g->DSTmode, g->DayOrdinal, g->DayNumber, &delta) ||
        __builtin_add_overflow(start, delta, &start))
      return -1;
  }
  return start == -1 ? 0 : static_cast<time_t>(start);
}
