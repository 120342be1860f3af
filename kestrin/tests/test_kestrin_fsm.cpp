// State-machine threads: dispatch by state and event masks, handler results, the exit event
// overtaking queued events, AGAIN and RETRY circulation, blocking sends, the 32-machine pool.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fsm.h"
#include "kestrin_log_capture.h"

using kestrin_test::eventually;
using kestrin_test::GLogCapture;

namespace {

// States are single bits so one table row can cover several states with a mask such as S1 | S3.
constexpr fsm_sta_t S1 = 0x10, S2 = 0x20, S3 = 0x40;
// Events are single bits too, so a row can take a mask like EV_A | EV_B. Zero is left out because
// start rows use event 0, which name_of reports as "start".
constexpr fsm_ev_id_t EV_A = 0x100, EV_B = 0x200, EV_C = 0x400, EV_D = 0x800, EV_E = 0x1000;

// What the handlers saw, shared by every machine of a test.
struct Journal {
    // lk guards seen and both gate flags. h_gate waits on cv under it, so every reader and writer
    // of these fields must hold it.
    std::mutex lk;
    std::condition_variable cv;
    std::vector<std::string> seen;
    // gate_open starts true, so h_gate passes straight through unless a test closes the gate
    // before sending.
    bool gate_open = true;
    // h_gate sets this before it waits, which tells the test that the machine thread is blocked
    // inside the handler.
    bool gate_entered = false;

    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> g(lk);
        seen.push_back(s);
        // Notifying under the lock makes any thread waiting on cv recheck its predicate after each
        // new entry.
        cv.notify_all();
    }
    std::vector<std::string> get()
    {
        // Returns a copy, so the caller can inspect it while the machine thread goes on appending.
        std::lock_guard<std::mutex> g(lk);
        return seen;
    }
    size_t count(const std::string &s)
    {
        std::lock_guard<std::mutex> g(lk);
        size_t n = 0;
        for (auto &x : seen)
            n += x == s;
        return n;
    }
};

// The handlers are plain functions without context, so they reach the current fixture's journal
// through this pointer. SetUp sets it and TearDown clears it.
Journal *g_j = nullptr;
// fetch_sub returns the old value. With 2 the handler answers RETRY, RETRY, then G_OK once the old
// value is 0.
std::atomic<int> g_retry_left{0};

std::string name_of(fsm_ev_id_t ev)
{
    switch (ev) {
    case 0: return "start";
    case FSM_EV_EXIT: return "exit";
    case EV_A: return "A";
    case EV_B: return "B";
    case EV_C: return "C";
    case EV_D: return "D";
    case EV_E: return "E";
    default: return "?";
    }
}

// Each handler logs the event name and returns a fixed result. A test reads from the journal which
// row ran and from the state what the result did.
g_err_t h_ok(fsm_ev_id_t ev, arg_t *, arg_t *)
{
    g_j->add(name_of(ev));
    return G_OK;
}

g_err_t h_fail(fsm_ev_id_t ev, arg_t *, arg_t *)
{
    g_j->add(name_of(ev));
    return G_FAIL;
}

g_err_t h_again(fsm_ev_id_t ev, arg_t *, arg_t *)
{
    g_j->add(name_of(ev));
    return G_ERR_FSM_HANDLE_AGAIN;
}

g_err_t h_retry(fsm_ev_id_t ev, arg_t *, arg_t *)
{
    g_j->add(name_of(ev));
    return g_retry_left.fetch_sub(1) > 0 ? G_ERR_FSM_HANDLE_RETRY : G_OK;
}

// Waits until the test opens the gate.
g_err_t h_gate(fsm_ev_id_t ev, arg_t *, arg_t *)
{
    // Setting gate_entered, waiting and appending must happen in one locked region. cv.wait
    // releases lk while it blocks, so the test can open the gate.
    std::unique_lock<std::mutex> g(g_j->lk);
    g_j->gate_entered = true;
    g_j->cv.notify_all();
    g_j->cv.wait(g, [] { return g_j->gate_open; });
    // lk is already held here, so the handler appends directly; calling add would lock the
    // non-recursive mutex again.
    g_j->seen.push_back(name_of(ev));
    return G_OK;
}

// Writes into the event's payload and records the machine's own value.
g_err_t h_payload(fsm_ev_id_t ev, arg_t *ev_arg, arg_t *fsm_arg)
{
    // fsm_arg carries the value given to fsm_create, so this entry shows make's arg_value, e.g.
    // "A:3".
    g_j->add(name_of(ev) + ":" + std::to_string(fsm_arg->data.i));
    // Only a payload without a destructor is treated as a plain integer. Adding 40 lets the sender
    // see the change, turning 2 into 42.
    if (ev_arg && !ev_arg->dtor)
        ev_arg->data.i += 40;
    return G_OK;
}

// Start row: records the arguments it was called with.
g_err_t h_start(fsm_ev_id_t ev, arg_t *ev_arg, arg_t *fsm_arg)
{
    // For a start row run with event 0, no payload and machine argument 7, this records
    // "start:0:none:7".
    g_j->add("start:" + std::to_string(ev) + ":" + (ev_arg ? "payload" : "none") + ":" +
             std::to_string(fsm_arg->data.i));
    return G_OK;
}

g_err_t h_start_fail(fsm_ev_id_t, arg_t *, arg_t *)
{
    g_j->add("start-fail");
    return G_FAIL;
}

// The test sets this before sending, so h_send_self knows which machine is its own.
fsm_t *g_self = nullptr;

// Sends EV_B to its own machine (queued, not handled inline).
g_err_t h_send_self(fsm_ev_id_t ev, arg_t *, arg_t *)
{
    // The entries "A>" and "A<" bracket the send. If B were handled inline, its entry would fall
    // between them.
    g_j->add(name_of(ev) + ">");
    fsm_ev_p_t e = nullptr;
    // These use EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // that return void.
    EXPECT_EQ(fsm_ev_create(&e, EV_B, nullptr), G_OK);
    EXPECT_EQ(fsm_ev_send(e, g_self), G_OK);
    // The queued B is still handled after this destroy, so this call only drops the sender's
    // handle.
    fsm_ev_destroy(&e);
    g_j->add(name_of(ev) + "<");
    return G_OK;
}

// The machine thread may release payloads, so the count of destructor runs is guarded by
// g_dtor_lk.
int g_dtor_calls = 0;
std::mutex g_dtor_lk;
void counting_free(void *p)
{
    {
        std::lock_guard<std::mutex> g(g_dtor_lk);
        g_dtor_calls++;
    }
    free(p);
}
int dtor_calls()
{
    std::lock_guard<std::mutex> g(g_dtor_lk);
    return g_dtor_calls;
}

class KestrinFsm : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_j = &journal_;
        g_retry_left = 0;
        // TearDown compares the live-event count with this baseline, so a test fails only for
        // events it leaked itself.
        ev_base_ = fsm_ev_live_count();
        {
            std::lock_guard<std::mutex> g(g_dtor_lk);
            g_dtor_calls = 0;
        }
    }
    void TearDown() override
    {
        // Tests that destroy a machine themselves null its entry or clear the vector, so no
        // machine is destroyed twice here.
        for (fsm_t *&m : machines_) {
            if (m) {
                EXPECT_EQ(fsm_destroy(&m), G_OK);
            }
        }
        // Every pool slot must be free again once the test's machines are gone.
        EXPECT_EQ(fsm_all_set_get(), 0u);
        EXPECT_EQ(fsm_ev_live_count(), ev_base_) << "events not released";
        g_j = nullptr;
    }
    fsm_t *make(const std::vector<fsm_sta_ev_t> &table, fsm_sta_t init, int arg_value = 0)
    {
        arg_t a{};
        a.data.i = arg_value;
        fsm_t *m = nullptr;
        // A failed create still pushes nullptr, and TearDown skips that entry.
        EXPECT_EQ(fsm_create(&m, "test", table.data(), table.size(), init, &a), G_OK);
        machines_.push_back(m);
        return m;
    }
    // Creates an event without payload and sends it. A blocking send returns once the event is
    // handled, which lets a test check the state right away. The sender's handle is destroyed
    // either way.
    g_err_t send(fsm_t *m, fsm_ev_id_t id, bool block = true)
    {
        fsm_ev_p_t e = nullptr;
        EXPECT_EQ(fsm_ev_create(&e, id, nullptr), G_OK);
        g_err_t rc = block ? fsm_ev_send_block(e, m) : fsm_ev_send(e, m);
        fsm_ev_destroy(&e);
        return rc;
    }

    Journal journal_;
    std::vector<fsm_t *> machines_;
    size_t ev_base_ = 0;
};

} // namespace

TEST_F(KestrinFsm, DispatchByMasksAndResults)
{
    // First matching row wins; next-state 0 and unmatched events are logged and dropped.
    const std::vector<fsm_sta_ev_t> table = {
        {S1, EV_A, h_ok, S2},
        {S2, EV_A | EV_B, h_ok, FSM_STA_KEEP},
        {S1 | S2, EV_B, h_fail, S3},
        {S1 | S3, EV_C, h_ok, 0},
        {S1 | S2 | S3, EV_D, nullptr, S1},
        {FSM_STA_ANY, EV_A, h_ok, S1},
    };
    // One event to send, with the state, journal entry and log text expected after it.
    struct Step {
        fsm_ev_id_t ev;
        fsm_sta_t state_after;
        const char *handled;  // journal entry, or "" when no handler runs
        const char *log;      // expected in the log, or ""
    };
    // Trace from S1: B hits row 3 and fails, so the state is kept. C hits row 4, whose next state
    // is 0. E matches no row. A moves to S2 by row 1. In S2, row 2 takes A and B before row 3. C
    // finds no row covering S2. D runs the handlerless row 5 and goes back to S1. The FSM_STA_ANY
    // row is never reached.
    const Step steps[] = {
        {EV_B, S1, "B", "receives incorrect event[0x200] in state[0x10] occurs \"[0xFFFFFFFF]G_FAIL\""},
        {EV_C, S1, "C", "receives incorrect event[0x400] in state[0x10] occurs \"[0x103]G_ERR_INVALID_STATE\""},
        {EV_E, S1, "", "receives incorrect event[0x1000] in state[0x10] occurs \"[0x105]G_ERR_NOT_FOUND\""},
        {EV_A, S2, "A", ""},
        {EV_A, S2, "A", ""},  // KEEP
        {EV_B, S2, "B", ""},  // the S2 row comes first
        {EV_C, S2, "", "G_ERR_NOT_FOUND"},
        {EV_D, S1, "", ""},   // a row without handler succeeds
    };
    fsm_t *m = make(table, S1);
    EXPECT_EQ(fsm_state_get(m), S1);
    for (const Step &s : steps) {
        // A fresh capture for each step ties each log line to the event that caused it.
        GLogCapture cap;
        // The previous blocking send has returned, so no handler writes the journal while it is
        // cleared without the lock.
        journal_.seen.clear();
        ASSERT_EQ(send(m, s.ev), G_OK);
        EXPECT_EQ(fsm_state_get(m), s.state_after) << name_of(s.ev);
        std::vector<std::string> seen = journal_.get();
        if (*s.handled)
            EXPECT_EQ(seen, std::vector<std::string>{s.handled}) << name_of(s.ev);
        else
            EXPECT_TRUE(seen.empty()) << name_of(s.ev);
        if (*s.log)
            EXPECT_TRUE(cap.contains(s.log)) << cap.text();
        else
            EXPECT_FALSE(cap.contains("receives incorrect event")) << cap.text();
    }
}

TEST_F(KestrinFsm, StartRowsRunOnceInOrderWithoutPayload)
{
    GLogCapture cap;
    // The three FSM_STA_INIT rows with event 0 run in table order before any event is taken. Each
    // gets no payload and the machine argument, which is 7 here. The row without a handler adds no
    // journal entry.
    const std::vector<fsm_sta_ev_t> table = {
        {FSM_STA_INIT, 0, h_start, 0},
        {S1, EV_A, h_ok, FSM_STA_KEEP},
        {FSM_STA_INIT, 0, h_start_fail, 0},
        {FSM_STA_INIT, 0, nullptr, 0},
    };
    fsm_t *m = make(table, S1, 7);
    // The blocking send returns after A is handled, so the journal is complete when it is read.
    ASSERT_EQ(send(m, EV_A), G_OK);  // the machine goes on after a failed start row
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"start:0:none:7", "start-fail", "A"}));
    EXPECT_TRUE(cap.contains("[0x2005]UNKNOWN ERROR")) << cap.text();
}

TEST_F(KestrinFsm, ExitOvertakesQueuedEvents)
{
    const std::vector<fsm_sta_ev_t> table = {
        {S1, EV_A, h_gate, FSM_STA_KEEP},
        {FSM_STA_ANY, EV_B | EV_C, h_ok, FSM_STA_KEEP},
        {FSM_STA_ANY, FSM_EV_EXIT, h_ok, FSM_STA_EXIT},
    };
    fsm_t *m = make(table, S1);
    // With the gate closed, A's handler blocks and the next sends pile up in the queue behind it.
    journal_.gate_open = false;
    ASSERT_EQ(send(m, EV_A, false), G_OK);
    {
        // Waiting until the handler is inside h_gate ensures B, C and the exit event are all
        // queued before any of them can be taken.
        std::unique_lock<std::mutex> g(journal_.lk);
        journal_.cv.wait(g, [this] { return journal_.gate_entered; });
    }
    ASSERT_EQ(send(m, EV_B, false), G_OK);
    ASSERT_EQ(send(m, EV_C, false), G_OK);
    ASSERT_EQ(send(m, FSM_EV_EXIT, false), G_OK);
    {
        std::lock_guard<std::mutex> g(journal_.lk);
        journal_.gate_open = true;
        journal_.cv.notify_all();
    }
    // The machine leaves the occupancy set when it takes the exit event, then drains the rest.
    ASSERT_TRUE(eventually([this] { return journal_.get().size() == 4; }));
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"A", "exit", "B", "C"}));
    ASSERT_TRUE(eventually([m] { return !fsm_set_isSet(fsm_all_set_get(), fsm_id_get(m)); }));
    // machines_[0] is set to null afterwards so that TearDown does not destroy it again.
    fsm_destroy(&machines_[0]);  // already ending: returns once its thread is done
    machines_[0] = nullptr;
}

TEST_F(KestrinFsm, AgainKeepsAnEventCirculatingBehindNewerOnes)
{
    GLogCapture cap;
    // A alternates S1 and S2 and is answered with AGAIN every time, so it never finishes. B is
    // accepted in both states.
    const std::vector<fsm_sta_ev_t> table = {
        {S1, EV_A, h_again, S2},  // AGAIN also applies the next state, silently
        {S2, EV_A, h_again, S1},
        {S1 | S2, EV_B, h_ok, FSM_STA_KEEP},
    };
    fsm_t *m = make(table, S1);
    // A is sent without blocking; the test follows it only through the journal.
    ASSERT_EQ(send(m, EV_A, false), G_OK);
    // Three or more A entries show the event has been requeued repeatedly.
    ASSERT_TRUE(eventually([this] { return journal_.count("A") >= 3; }));
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(send(m, EV_B), G_OK);  // served in between
    size_t before = journal_.count("A");
    // A keeps circulating after the five Bs are done.
    ASSERT_TRUE(eventually([&] { return journal_.count("A") > before + 2; }));
    EXPECT_EQ(journal_.count("B"), 5u);
    // Between two Bs the circulating A ran at least once.
    std::vector<std::string> seen = journal_.get();
    // Consecutive B entries must be more than one index apart. Bs at 3 and 5 pass; Bs at 3 and 4
    // fail.
    int last_b = -1;
    for (int i = 0; i < (int)seen.size(); i++) {
        if (seen[i] != "B")
            continue;
        if (last_b >= 0) {
            EXPECT_GT(i - last_b, 1) << "B at " << last_b << " and " << i;
        }
        last_b = i;
    }
    // AGAIN answers are never logged as incorrect events, unlike the RETRY answers in the next
    // test.
    EXPECT_FALSE(cap.contains("receives incorrect event"));
}

TEST_F(KestrinFsm, RetryRequeuesWithStateKeptAndLogsEachTime)
{
    GLogCapture cap;
    const std::vector<fsm_sta_ev_t> table = {
        {S1, EV_A, h_retry, S2},
    };
    fsm_t *m = make(table, S1);
    // The handler answers RETRY twice and then G_OK, giving three A entries. The state moves to S2
    // only with the success, and each RETRY is logged once.
    g_retry_left = 2;
    ASSERT_EQ(send(m, EV_A), G_OK);  // returns only after the final success
    EXPECT_EQ(journal_.count("A"), 3u);
    EXPECT_EQ(fsm_state_get(m), S2);
    EXPECT_EQ(cap.count("occurs \"[0x2003]G_ERR_FSM_HANDLE_RETRY\""), 2u) << cap.text();
}

TEST_F(KestrinFsm, BlockingSenderStillHoldsTheEventAndItsPayload)
{
    const std::vector<fsm_sta_ev_t> table = {{S1, EV_A, h_payload, FSM_STA_KEEP}};
    fsm_t *m = make(table, S1, 3);
    arg_t pay{};
    // The heap int belongs to pay through counting_free until fsm_ev_create moves it into the
    // event.
    int *owned = static_cast<int *>(malloc(sizeof(int)));
    *owned = 1;
    arg_init_ptr(&pay, owned, counting_free);
    fsm_ev_p_t e = nullptr;
    ASSERT_EQ(fsm_ev_create(&e, EV_A, &pay), G_OK);
    EXPECT_EQ(pay.data.p, nullptr);  // moved into the event
    ASSERT_EQ(fsm_ev_send_block(e, m), G_OK);
    // 3 is the machine argument. h_payload leaves this payload alone because it has a destructor.
    EXPECT_EQ(journal_.get(), std::vector<std::string>{"A:3"});
    // After a blocking send the sender's handle still holds the payload. The destructor runs only
    // on the first fsm_ev_destroy, which also nulls e.
    arg_t *held = fsm_ev_arg_get(e);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->data.p, owned);
    EXPECT_EQ(dtor_calls(), 0);
    fsm_ev_destroy(&e);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(dtor_calls(), 1);
    fsm_ev_destroy(&e);  // empty pointer: nothing
    EXPECT_EQ(dtor_calls(), 1);
}

TEST_F(KestrinFsm, PlainPayloadIsVisibleToTheSenderAfterTheSend)
{
    const std::vector<fsm_sta_ev_t> table = {{S1, EV_A, h_payload, FSM_STA_KEEP}};
    fsm_t *m = make(table, S1);
    arg_t pay{};
    pay.data.i = 2;
    fsm_ev_p_t e = nullptr;
    ASSERT_EQ(fsm_ev_create(&e, EV_A, &pay), G_OK);
    ASSERT_EQ(fsm_ev_send_block(e, m), G_OK);
    // The handler added 40 to the 2 set above, and the sender sees the same arg.
    EXPECT_EQ(fsm_ev_arg_get(e)->data.i, 42);
    fsm_ev_destroy(&e);
}

TEST_F(KestrinFsm, HandlerMaySendToItsOwnMachine)
{
    const std::vector<fsm_sta_ev_t> table = {
        {S1, EV_A, h_send_self, FSM_STA_KEEP},
        {S1, EV_B, h_ok, FSM_STA_KEEP},
    };
    g_self = make(table, S1);
    ASSERT_EQ(send(g_self, EV_A), G_OK);
    // The blocking send of A returns before the queued B is handled, so the test waits for it.
    ASSERT_TRUE(eventually([this] { return journal_.count("B") == 1; }));
    // The entries "A>" and "A<" appear together before "B", so B was handled after A's handler
    // returned.
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"A>", "A<", "B"}));
}

TEST_F(KestrinFsm, MachineArgumentIsOwnedAndReleasedAtExit)
{
    const std::vector<fsm_sta_ev_t> table = {{S1, EV_A, h_ok, FSM_STA_KEEP}};
    arg_t a{};
    arg_init_ptr(&a, malloc(8), counting_free);
    fsm_t *m = nullptr;
    ASSERT_EQ(fsm_create(&m, "a-name-longer-than-twenty-chars", table.data(), table.size(), S1, &a),
              G_OK);
    // fsm_create moved the arg in and cleared the caller's copy. It is released exactly once, by
    // fsm_destroy.
    EXPECT_EQ(a.data.p, nullptr);
    EXPECT_EQ(a.dtor, nullptr);
    EXPECT_EQ(dtor_calls(), 0);
    EXPECT_EQ(fsm_destroy(&m), G_OK);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(dtor_calls(), 1);
}

TEST_F(KestrinFsm, PoolHoldsThirtyTwoMachinesAndRefusesTheThirtyThird)
{
    GLogCapture cap;
    const std::vector<fsm_sta_ev_t> table = {{S1, EV_A, h_ok, FSM_STA_KEEP}};
    for (int i = 0; i < 32; i++)
        make(table, S1);
    // One bit per machine; all 32 are set.
    EXPECT_EQ(fsm_all_set_get(), 0xFFFFFFFFu);
    fsm_t *extra = nullptr;
    arg_t a{};
    arg_init_ptr(&a, malloc(8), counting_free);
    // The 33rd create is refused, leaves extra null and does not take the arg.
    EXPECT_EQ(fsm_create(&extra, "extra", table.data(), table.size(), S1, &a), G_ERR_FSM_OUT_OF_NUM);
    EXPECT_EQ(extra, nullptr);
    EXPECT_TRUE(cap.contains("[0x2001]G_ERR_FSM_OUT_OF_NUM")) << cap.text();
    arg_deinit(&a);  // refused: the value stayed with the caller

    // Every machine works, and a freed slot is given out again (the lowest one).
    for (fsm_t *m : machines_)
        ASSERT_EQ(send(m, EV_A), G_OK);
    EXPECT_EQ(journal_.count("A"), 32u);
    // The slot id of machines_[5] is read before destroy nulls the pointer.
    fsm_id_t freed = fsm_id_get(machines_[5]);
    ASSERT_EQ(fsm_destroy(&machines_[5]), G_OK);
    EXPECT_FALSE(fsm_set_isSet(fsm_all_set_get(), freed));
    EXPECT_EQ(machines_[5], nullptr);
    // make appends the new machine to machines_, so TearDown destroys it along with the rest.
    EXPECT_EQ(fsm_id_get(make(table, S1)), freed);
}

TEST_F(KestrinFsm, ReleasingTheLastReferenceIsRefused)
{
    GLogCapture cap;
    const std::vector<fsm_sta_ev_t> table = {{S1, EV_A, h_ok, FSM_STA_KEEP}};
    fsm_t *m = make(table, S1);
    // fsm_hold returns its argument, and nullptr for nullptr.
    EXPECT_EQ(fsm_hold(m), m);
    EXPECT_EQ(fsm_hold(nullptr), nullptr);
    // This release drops the extra hold and logs nothing.
    fsm_rele(m);
    EXPECT_FALSE(cap.contains("incorrect fsm release"));
    // This release would drop the creator's reference, so it is refused with a log line and m
    // stays usable.
    fsm_rele(m);
    EXPECT_TRUE(cap.contains("incorrect fsm release"));
    ASSERT_EQ(send(m, EV_A), G_OK);  // still alive
}

namespace {

// The machine to destroy, plus a flag that is set only after fsm_destroy returns on the helper
// thread.
struct HoldCtx {
    fsm_t *m;
    std::atomic<bool> destroyed{false};
};

} // namespace

TEST_F(KestrinFsm, DestroyWaitsForOtherHolders)
{
    const std::vector<fsm_sta_ev_t> table = {{S1, EV_A, h_ok, FSM_STA_KEEP}};
    fsm_t *m = make(table, S1);
    // The helper thread destroys m, so machines_ is cleared to keep TearDown from destroying it
    // too.
    machines_.clear();
    // The extra hold is what keeps the helper's fsm_destroy waiting.
    fsm_hold(m);
    HoldCtx ctx{m};
    std::thread t([&ctx] {
        fsm_t *mm = ctx.m;
        EXPECT_EQ(fsm_destroy(&mm), G_OK);
        ctx.destroyed = true;
    });
    // After 50 ms the flag is still false. Only fsm_rele lets destroy finish, and join waits for
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ctx.destroyed.load());
    fsm_rele(m);
    t.join();
    EXPECT_TRUE(ctx.destroyed.load());
}

TEST_F(KestrinFsm, RefusesAbsentArguments)
{
    const std::vector<fsm_sta_ev_t> table = {{S1, EV_A, h_ok, FSM_STA_KEEP}};
    fsm_t *m = nullptr;
    EXPECT_EQ(fsm_create(nullptr, "x", table.data(), 1, S1, nullptr), G_ERR_INVALID_ARG);
    EXPECT_EQ(fsm_create(&m, "x", nullptr, 1, S1, nullptr), G_ERR_INVALID_ARG);
    EXPECT_EQ(fsm_create(&m, "x", table.data(), 0, S1, nullptr), G_ERR_INVALID_ARG);
    EXPECT_EQ(fsm_destroy(nullptr), G_ERR_INVALID_ARG);
    // m is still null here, so destroy refuses it.
    EXPECT_EQ(fsm_destroy(&m), G_ERR_INVALID_ARG);
    EXPECT_EQ(fsm_ev_create(nullptr, EV_A, nullptr), G_ERR_INVALID_ARG);
    fsm_ev_rele(nullptr);
    fsm_ev_destroy(nullptr);
    // None of the refused calls took a pool slot.
    EXPECT_EQ(fsm_all_set_get(), 0u);
}

TEST_F(KestrinFsm, SendToAnEndedMachineIsRefusedNotLost)
{
    GLogCapture cap;
    const std::vector<fsm_sta_ev_t> table = {{S1, EV_A, h_ok, FSM_STA_KEEP}};
    fsm_t *m = make(table, S1);
    // fsm_destroy nulls the pointer it is given, so a copy is kept to send through afterwards.
    fsm_t *stale = m;
    ASSERT_EQ(fsm_destroy(&machines_[0]), G_OK);
    machines_.clear();
    // Blocking and non-blocking sends are both refused with G_ERR_INVALID_STATE. The send helper
    // still destroys its event, so TearDown finds no leak.
    EXPECT_EQ(send(stale, EV_A), G_ERR_INVALID_STATE);
    EXPECT_EQ(send(stale, EV_A, false), G_ERR_INVALID_STATE);
}

TEST(KestrinFsmSet, SetClearAndTestIgnoreIdsBeyondThePool)
{
    struct Case {
        fsm_id_t id;
        fsm_set_t bit;
    };
    // Ids 0 to 31 map to bit 1 << id. Ids of 32 and above change nothing, so set stays 0 and
    // clearing leaves all 32 bits.
    const Case cases[] = {{0, 1u}, {5, 1u << 5}, {31, 1u << 31}, {32, 0}, {40, 0}, {255, 0}};
    for (const Case &c : cases) {
        fsm_set_t set = 0;
        fsm_set_set(&set, c.id);
        EXPECT_EQ(set, c.bit) << (int)c.id;
        EXPECT_EQ(fsm_set_isSet(set, c.id), c.bit != 0);
        set = 0xFFFFFFFF;
        fsm_set_clear(&set, c.id);
        EXPECT_EQ(set, 0xFFFFFFFFu & ~c.bit);
    }
    // Null set pointers are accepted without effect.
    fsm_set_set(nullptr, 1);
    fsm_set_clear(nullptr, 1);
}

TEST_F(KestrinFsm, ManySendersFromManyThreads)
{
    const std::vector<fsm_sta_ev_t> table = {
        {S1, EV_A | EV_B, h_ok, FSM_STA_KEEP},
    };
    fsm_t *m = make(table, S1);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++) {
        senders.emplace_back([this, m, t] {
            for (int i = 0; i < 100; i++)
                EXPECT_EQ(send(m, (i + t) % 2 ? EV_A : EV_B, i % 3 == 0), G_OK);
        });
    }
    for (auto &s : senders)
        s.join();
    // The last non-blocking sends may still be queued when the threads end, hence the wait for all
    // 400 entries.
    ASSERT_TRUE(eventually([this] { return journal_.get().size() == 400; }));
}
