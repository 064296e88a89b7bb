// Expiry and replacement rules of the resumption caches: the environment's own
// tables and the process-wide caches.
#include <gtest/gtest.h>

#include <cstring>

#include "dssl/SSLSessionCaches.hpp"
#include "dssl/ssl.h"

namespace {

DSSL_Session session_with(u_char id, u_char secret) {
    DSSL_Session s;
    std::memset(&s, 0, sizeof(s));
    s.session_id[0] = id;
    s.master_secret[0] = secret;
    s.master_secret_len = 48;
    s.cipher_suite = 0x002F;
    s.version = 0x0303;
    return s;
}

timeval at(long sec) { return timeval{sec, 0}; }

}  // namespace

TEST(SslEnvTables, BucketCountHasAFloor) {
    for (auto [size, buckets] :
         {std::pair<uint32_t, uint32_t>{0, 111}, {110, 111}, {111, 111}, {262144, 262144}}) {
        dssl_SessionKT* kt = dssl_SessionKT_Create(size, 3600);
        dssl_SessionTicketTable* tt = dssl_SessionTicketTable_Create(size, 3600);
        EXPECT_EQ(kt->bucket_count, buckets);
        EXPECT_EQ(tt->bucket_count, buckets);
        dssl_SessionKT_destroy(kt);
        dssl_SessionTicketTable_destroy(tt);
    }
}

TEST(SslEnvTables, SessionIdsLiveFromLastUseTicketsFromTheirStore) {
    dssl_SessionKT* kt = dssl_SessionKT_Create(0, 3600);
    dssl_SessionTicketTable* tt = dssl_SessionTicketTable_Create(0, 3600);
    DSSL_Session a = session_with(1, 0xAA);
    const u_char ticket[] = {1, 2, 3, 4};
    timeval t0 = at(1000);
    dssl_SessionKT_store(kt, &a, &t0);
    dssl_SessionTicketTable_store(tt, &a, ticket, sizeof(ticket), &t0);
    DSSL_SessionKeyData kd;
    DSSL_TLSSessionTicketData td;
    // Looked up every 10 minutes for two hours: the id stays, the ticket goes.
    for (long t = 1600; t <= 1000 + 7200; t += 600) {
        timeval now = at(t);
        ASSERT_EQ(dssl_SessionKT_lookup(kt, a.session_id, &kd, &now), 1) << t;
        dssl_SessionTicketTable_lookup(tt, ticket, sizeof(ticket), &td);
        DSSL_Session other = session_with(static_cast<u_char>(t / 600 + 10), 1);  // stores drive the purge
        dssl_SessionKT_store(kt, &other, &now);
        dssl_SessionTicketTable_store(tt, &other, nullptr, 0, &now);
    }
    EXPECT_EQ(kd.master_secret[0], 0xAA);
    EXPECT_EQ(dssl_SessionTicketTable_lookup(tt, ticket, sizeof(ticket), &td), 0);
    // A lookup without an output reports nothing.
    timeval now = at(9000);
    EXPECT_EQ(dssl_SessionKT_lookup(kt, a.session_id, nullptr, &now), 0);
    dssl_SessionKT_destroy(kt);
    dssl_SessionTicketTable_destroy(tt);
}

TEST(SslEnvTables, PurgeWaitsMoreThan180SecondsAndTimeoutZeroKeepsAll) {
    for (int64_t timeout : {int64_t{10}, int64_t{0}}) {
        dssl_SessionKT* kt = dssl_SessionKT_Create(0, timeout);
        DSSL_Session a = session_with(1, 1), b = session_with(2, 2), c = session_with(3, 3);
        timeval t0 = at(1000), t180 = at(1180), t181 = at(1181);
        dssl_SessionKT_store(kt, &a, &t0);  // first store: last_cleanup = 1000
        dssl_SessionKT_store(kt, &b, &t180);
        EXPECT_EQ(dssl_SessionKT_get_count(kt), 2);
        dssl_SessionKT_store(kt, &c, &t181);
        EXPECT_EQ(dssl_SessionKT_get_count(kt), timeout ? 2 : 3);  // a expired (181 > 10), b kept (1 s old)
        dssl_SessionKT_destroy(kt);
    }
}

TEST(SslEnvTables, SecondStoreRefillsIdButKeepsFirstTicket) {
    dssl_SessionKT* kt = dssl_SessionKT_Create(0, 3600);
    dssl_SessionTicketTable* tt = dssl_SessionTicketTable_Create(0, 3600);
    const u_char ticket[] = {9, 9, 9};
    timeval now = at(50);
    DSSL_Session first = session_with(7, 1), second = session_with(7, 2);
    second.flags |= SSF_EPHEMERAL_KEY_EXCHANGE;
    for (DSSL_Session* s : {&first, &second}) {
        dssl_SessionKT_store(kt, s, &now);
        dssl_SessionTicketTable_store(tt, s, ticket, sizeof(ticket), &now);
    }
    DSSL_SessionKeyData kd;
    DSSL_TLSSessionTicketData td;
    ASSERT_EQ(dssl_SessionKT_lookup(kt, first.session_id, &kd, &now), 1);
    EXPECT_EQ(kd.master_secret[0], 2);
    EXPECT_EQ(kd.key_flags, DSSL_KEY_FLAG_EPHEMERAL);
    ASSERT_EQ(dssl_SessionTicketTable_lookup(tt, ticket, sizeof(ticket), &td), 1);
    EXPECT_EQ(td.master_secret[0], 1);
    EXPECT_EQ(dssl_SessionKT_get_count(kt), 1);
    EXPECT_EQ(dssl_SessionTicketTable_Remove(tt, ticket, sizeof(ticket)), 0);
    dssl_SessionKT_destroy(kt);
    dssl_SessionTicketTable_destroy(tt);
}

TEST(SslSharedCaches, PruneEveryIntervalOnStoreOnly) {
    SSLSessionKeyCache ids(3600, 300);
    TLSSessionTicketCache tickets(3600, 300);
    DSSL_Session a = session_with(1, 0xAA);
    const u_char ticket[] = {5, 6};
    timeval t0 = at(10000);
    ids.store(&a, &t0);
    tickets.store(&a, ticket, sizeof(ticket), &t0);
    DSSL_SessionKeyData kd;
    DSSL_TLSSessionTicketData td;
    // Looked up every 30 minutes: the id lives on, the ticket expires an hour after its store.
    for (long t = 10000 + 1800; t <= 10000 + 3 * 3600; t += 1800) {
        timeval now = at(t);
        EXPECT_TRUE(ids.lookup(a.session_id, kd, &now)) << t;
        tickets.lookup(ticket, sizeof(ticket), td);
        DSSL_Session other = session_with(static_cast<u_char>(t % 250 + 2), 0);
        ids.store(&other, &now);
        const u_char other_ticket[] = {static_cast<u_char>(t % 250)};
        tickets.store(&other, other_ticket, 1, &now);
    }
    EXPECT_FALSE(tickets.lookup(ticket, sizeof(ticket), td));
    EXPECT_EQ(kd.master_secret[0], 0xAA);
}

TEST(SslSharedCaches, BoundaryAndReplacement) {
    SSLSessionKeyCache ids(100, 300);
    DSSL_Session a = session_with(1, 1), b = session_with(2, 2);
    timeval t0 = at(1000);
    ids.store(&a, &t0);  // next prune at 1300, nothing erased
    EXPECT_EQ(ids.count(), 1u);
    // At 1301 a prune runs; a (1000 + 100 < 1301) goes.
    timeval t1 = at(1301);
    ids.store(&b, &t1);
    EXPECT_EQ(ids.count(), 1u);
    DSSL_Session c = session_with(3, 3);
    timeval t3 = at(1902);
    TLSSessionTicketCache tickets(3600, 300);
    const u_char ticket[] = {1};
    tickets.store(&a, ticket, 1, &t0);
    tickets.store(&c, ticket, 1, &t3);
    DSSL_TLSSessionTicketData td;
    ASSERT_TRUE(tickets.lookup(ticket, 1, td));
    EXPECT_EQ(td.master_secret[0], 3) << "a second store replaces the ticket's data";
    EXPECT_EQ(tickets.size(), 1u);
}

TEST(SslSharedCaches, KeptWhenTimePlusTimeoutEqualsNow) {
    SSLSessionKeyCache ids(100, 1);
    DSSL_Session a = session_with(1, 1), b = session_with(2, 2), c = session_with(3, 3);
    timeval t0 = at(1000), t1 = at(1002), t2 = at(1100), t3 = at(1102);
    ids.store(&a, &t0);  // next prune 1001
    ids.store(&b, &t1);  // prune at 1002: a is 2 s old; next 1003
    ids.store(&c, &t2);  // prune at 1100: a (1000 + 100 == 1100) stays
    EXPECT_EQ(ids.count(), 3u);
    ids.store(&c, &t3);  // 1102: a goes, b (1002 + 100 == 1102) stays
    EXPECT_EQ(ids.count(), 2u);
}

TEST(SslCacheBounds, FullTablesDropExpiredEntriesThenRefuse) {
    // Environment tables.
    dssl_SessionKT* kt = dssl_SessionKT_Create(0, 100);
    dssl_SessionTicketTable* tt = dssl_SessionTicketTable_Create(0, 100);
    kt->max_entries = 2;
    tt->max_ticket_bytes = 8;
    timeval t0 = at(1000), t1 = at(1050), t2 = at(1101);
    DSSL_Session a = session_with(1, 1), b = session_with(2, 2), c = session_with(3, 3),
                 d = session_with(4, 4);
    const u_char ta[] = {1, 1, 1, 1, 1}, tb[] = {2, 2, 2, 2, 2}, tc[] = {3, 3};
    dssl_SessionKT_store(kt, &a, &t0);
    dssl_SessionKT_store(kt, &b, &t1);
    dssl_SessionKT_store(kt, &c, &t1);  // full, nothing expired: refused
    EXPECT_EQ(dssl_SessionKT_get_count(kt), 2);
    EXPECT_EQ(dssl_SessionKT_get_refused(kt), 1u);
    dssl_SessionKT_store(kt, &d, &t2);  // a (1000) has expired by 1101: it makes room
    DSSL_SessionKeyData kd;
    EXPECT_EQ(dssl_SessionKT_lookup(kt, d.session_id, &kd, &t2), 1);
    EXPECT_EQ(dssl_SessionKT_lookup(kt, a.session_id, &kd, &t2), 0);
    dssl_SessionTicketTable_store(tt, &a, ta, sizeof(ta), &t0);
    dssl_SessionTicketTable_store(tt, &b, tb, sizeof(tb), &t1);  // 10 bytes > 8: refused
    EXPECT_EQ(dssl_SessionTicketTable_get_count(tt), 1u);
    dssl_SessionTicketTable_store(tt, &c, tc, sizeof(tc), &t1);  // 7 bytes: fits
    EXPECT_EQ(dssl_SessionTicketTable_get_count(tt), 2u);
    EXPECT_EQ(dssl_SessionTicketTable_get_ticket_bytes(tt), 7u);
    dssl_SessionKT_destroy(kt);
    dssl_SessionTicketTable_destroy(tt);

    // Process-wide caches.
    SSLSessionKeyCache ids(100, 300, 2);
    ids.store(&a, &t0);
    ids.store(&b, &t1);
    ids.store(&c, &t1);
    EXPECT_EQ(ids.count(), 2u);
    EXPECT_EQ(ids.refused(), 1u);
    ids.store(&d, &t2);
    EXPECT_TRUE(ids.lookup(d.session_id, kd, &t2));
    TLSSessionTicketCache tickets(100, 300, 10, 8);
    tickets.store(&a, ta, sizeof(ta), &t0);
    tickets.store(&b, tb, sizeof(tb), &t1);
    EXPECT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets.refused(), 1u);
    tickets.store(&b, tb, sizeof(tb), &t2);  // the first ticket has expired
    DSSL_TLSSessionTicketData td;
    EXPECT_TRUE(tickets.lookup(tb, sizeof(tb), td));
}
