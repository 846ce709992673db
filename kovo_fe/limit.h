// --limit=NAME=VALUE of the front ends: budgets for an untrusted archive
// (entries, data, entry-size, expansion, path, link, metadata, memory),
// handed to every reader of an archive as "read:limit-NAME=VALUE" options.
#ifndef KOVO_FE_LIMIT_H_INCLUDED
#define KOVO_FE_LIMIT_H_INCLUDED

#include <string>

struct kovo;

// Checks one --limit argument and adds it to `options`. A bad name or
// value ends the run with a message naming the option.
void kofe_limit_add(std::string *options, const char *arg);

// Gives the collected limits to a reader in state "new"; a failure ends
// the run with the reader's message.
void kofe_limit_apply(struct kovo *a, const std::string &options);

#endif // KOVO_FE_LIMIT_H_INCLUDED
