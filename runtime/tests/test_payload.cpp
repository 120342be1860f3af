/*
 * Unit tests for the event-message builders. They check the exact JSON each builder prints, the
 * key order, which null fields are left out, and the retain flag. They also check that the error
 * line is logged only under the event category, and who owns the input arrays when a build fails.
 * Two scoped helpers change global state for one block and restore it afterwards: MaskGuard swaps
 * the log mask and FailingAllocator installs cJSON allocation hooks with a budget. The last test
 * raises that budget from zero, so each allocation step fails in turn until the build succeeds.
 */
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_payload.h"
#include "zarn_testkit.h"

#include <cstdlib>
#include <gtest/gtest.h>

using zarn_test::LogCapture;

namespace {

// The default member initializer runs before the constructor body, so the old mask is saved before
// it is overwritten and is restored on scope exit.
struct MaskGuard {
    int mask = log_level;
    explicit MaskGuard(int m) { log_level = m; }
    ~MaskGuard() { log_level = mask; }
};

// Builds a cJSON array holding one string item per text, in the order given.
cJSON *array_of(std::initializer_list<const char *> texts)
{
    cJSON *a = cJSON_CreateArray();
    for (const char *t : texts)
        cJSON_AddItemToArray(a, cJSON_CreateString(t));
    return a;
}

// cJSON allocations fail once `budget` of them succeeded; -1 never fails.
long g_budget = -1;
// With a budget of 2, two allocations succeed and the third returns null; a negative budget never
// counts down.
void *budget_malloc(size_t n)
{
    if (g_budget == 0)
        return nullptr;
    if (g_budget > 0)
        --g_budget;
    return malloc(n);
}

// The arrays are built before this guard and deleted after it, so they always go through the
// default allocator.
struct FailingAllocator {
    explicit FailingAllocator(long budget)
    {
        g_budget = budget;
        cJSON_Hooks h{budget_malloc, free};
        cJSON_InitHooks(&h);
    }
    ~FailingAllocator()
    {
        g_budget = -1;
        // Passing null to cJSON_InitHooks restores cJSON's default malloc and free.
        cJSON_InitHooks(nullptr);
    }
};

} // namespace

TEST(Payload, PlaintextIsColsThenDat)
{
    cJSON *dat = cJSON_CreateArray();
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(1));
    // The builder takes both arrays, and the result owns them, so only p frees them.
    zarn_json_ptr p(event_msg_plaintext_aseemble(array_of({"power"}), dat));
    ASSERT_TRUE(p);
    EXPECT_EQ(zarn_json_print(p.get()), R"({"cols":["power"],"dat":[1]})");
}

TEST(Payload, EventPayloadKeysInOrderAndMissingOnesLeftOut)
{
    struct Case {
        const char *mac, *sub, *mid;
        bool plaintext;
        const char *expect;
    } cases[] = {
        {"ABCDEF0123456789", "dev1", "70501", true,
         R"({"mac":"ABCDEF0123456789","sub":"dev1","mid":"70501","plaintext":{"k":1}})"},
        {"ABCDEF0123456789", nullptr, "70501", true,
         R"({"mac":"ABCDEF0123456789","mid":"70501","plaintext":{"k":1}})"},
        {"ABCDEF0123456789", "", "70501", false, R"({"mac":"ABCDEF0123456789","sub":"","mid":"70501"})"},
        {nullptr, nullptr, nullptr, false, "{}"},
    };
    // A null mac, sub or mid is left out, but an empty sub is still printed; a null plaintext adds
    // no key.
    for (const Case &c : cases) {
        cJSON *pt = nullptr;
        if (c.plaintext) {
            pt = cJSON_CreateObject();
            cJSON_AddNumberToObject(pt, "k", 1);
        }
        zarn_json_ptr p(event_msg_payload_aseemble(c.mac, c.sub, c.mid, pt));
        ASSERT_TRUE(p);
        EXPECT_EQ(zarn_json_print(p.get()), c.expect);
    }
}

TEST(Payload, SocketEventMessageInPublishForm)
{
    cJSON *payload = event_msg_payload_aseemble("ABCDEF0123456789", "", "70501", cJSON_CreateObject());
    zarn_json_ptr m(event_msg_send_aseemble(0, "scene/create/scene", payload, "host", "data", 0));
    ASSERT_TRUE(m);
    EXPECT_EQ(zarn_json_print(m.get()),
              R"({"type":0,"topic":"scene/create/scene","payload":{"mac":"ABCDEF0123456789","sub":"",)"
              R"("mid":"70501","plaintext":{}},"source":"host","cmd":"data","retain":false})");

    // The last argument 7 prints as retain true, while 0 above printed false.
    zarn_json_ptr r(event_msg_send_aseemble(2, "/fastcon/status", cJSON_CreateObject(), "fastcon", "data", 7));
    EXPECT_EQ(zarn_json_print(r.get()),
              R"({"type":2,"topic":"/fastcon/status","payload":{},"source":"fastcon","cmd":"data","retain":true})");
}

TEST(Payload, MissingArraysStayWithTheCallerAndTheDiagnosticIsACategoryLine)
{
    cJSON *cols = array_of({"power"});
    {
        MaskGuard g(LOGLEVEL_EVENT);
        LogCapture cap;
        // The mask contains the event category, so the failure is logged with a function-name
        // header line.
        EXPECT_EQ(event_msg_plaintext_aseemble(cols, nullptr), nullptr);
        EXPECT_TRUE(cap.contains("]__func__[event_msg_plaintext_aseemble]:\ncols or  dat array json create fail!!!"))
            << cap.text();
    }
    {
        MaskGuard g(LOGLEVEL_LED | LOGLEVEL_MQTT);
        LogCapture cap;
        // Each failing call returns null without taking cols, which is what allows the single
        // delete at the end.
        EXPECT_EQ(event_msg_plaintext_aseemble(nullptr, cols), nullptr);
        EXPECT_EQ(cap.text(), ""); // the event category is off
    }
    cJSON_Delete(cols); // still ours: no double free, no leak
}

// Every allocation step of each builder fails in turn. A null result must leave the inputs with
// the caller (they are freed here exactly once); a result owns them. The sanitizer build turns
// any slip into a double free or a leak.
TEST(Payload, AllocationFailureAtAnyStepKeepsOwnershipClear)
{
    MaskGuard g(LOGLEVEL_EVENT);
    const char *lines[] = {"plaintext  json create fail!!!", "payload_json json create fail!!!",
                           "msg_send json create fail!!!"};
    for (int builder = 0; builder < 3; ++builder) {
        bool succeeded = false;
        // The loop stops at the first budget that lets the build finish. The 64 cap turns a
        // builder that never succeeds into a test failure instead of an endless loop.
        for (long budget = 0; !succeeded && budget < 64; ++budget) {
            cJSON *a = array_of({"a"});
            cJSON *b = array_of({"b"});
            cJSON *result = nullptr;
            LogCapture cap;
            {
                FailingAllocator fail(budget);
                if (builder == 0)
                    result = event_msg_plaintext_aseemble(a, b);
                else if (builder == 1)
                    result = event_msg_payload_aseemble("m", "s", "70501", a);
                else
                    result = event_msg_send_aseemble(0, "t", a, "host", "data", 1);
            }
            if (result != nullptr) {
                succeeded = true;
                cJSON_Delete(result);
                // Only the plaintext builder takes b; the other two take only a, so b is still the
                // test's to free.
                if (builder == 0)
                    b = nullptr;
                a = nullptr;
            } else {
                EXPECT_TRUE(cap.contains(lines[builder])) << builder << " " << budget << cap.text();
            }
            // cJSON_Delete ignores null, so whatever ownership moved into the result is skipped
            // here.
            cJSON_Delete(a);
            cJSON_Delete(b);
        }
        EXPECT_TRUE(succeeded) << builder;
    }
}
