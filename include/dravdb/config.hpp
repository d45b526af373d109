/* SPDX-License-Identifier: MIT */
/*
 * dravdb/config.hpp: what the C++ headers of dravdb need of the compiler.
 * They are C++20 throughout (concepts, consteval checks, std::span), so
 * each header of dravdb/ includes this one first and keeps all of its
 * code inside "#if DRAVDB_CXX20": a program compiled below C++20 then
 * stops at the one #error here, which says what to do, instead of at the
 * hundreds of errors that the headers' code would give.
 */
#ifndef DRAVDB_CONFIG_HPP
#define DRAVDB_CONFIG_HPP

/* __cplusplus is 202002L from -std=c++20 on (201703L for -std=c++17). */
#if __cplusplus >= 202002L
#define DRAVDB_CXX20 1
#else
#define DRAVDB_CXX20 0
#error "dravdb.hpp needs C++20: compile with -std=c++20 or later"
#endif

#endif /* DRAVDB_CONFIG_HPP */
