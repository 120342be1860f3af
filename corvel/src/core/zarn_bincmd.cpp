// How it works. Each device with commands gets one node in binCmd_Retry_List: its queued
// commands in order (the head is the current one, at most one in flight), a countdown to its
// next service and the sends left for the current command. The 100 ms software timer counts
// the nodes down; the thread "bincmd_retry_handler" sleeps until a node is due (countdown below
// 1, or a command queued on an idle node), then serves it: it settles a command whose result
// has been recorded, drops what was marked ignored or overflows the queue, copies the current
// command into the device's registry record and posts event 4101, whose handler sends that
// record's command over the device's link. A command that gets no result is sent three times,
// 2 s apart, and reported as timed out at the service after the third.
//
// One mutex guards the list against the queueing callers (request engine, local-bus handlers),
// the result recorders, the timer and the handler. The handler never holds it while it calls
// out (registry, event loop, result handler), so callers that hold the registry's lock may
// queue freely. Only the handler unlinks nodes and commands; the others append or mark, so
// the handler's place in the list stays valid while it works unlocked.
#include "zarn_bincmd.h"

#include "device_handle.h"
#include "zarn_subdev_udp.h"

#include "zarn_log.h"
#include "zarn_timer.h"

#include <pthread.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

typedef struct bincmd_cmd_node {
    std::string cmd;
    bincmd_res_t flag_res = FLAG_RES_IDLE;
} bincmd_cmd_node_t;

// The head is the current command (the one being sent) while any remain.
typedef struct bincmd_cmd_list {
    std::list<bincmd_cmd_node_t> nodes;
    int node_count() const { return static_cast<int>(nodes.size()); }
} bincmd_cmd_list_t;

typedef struct bincmd_retry_node {
    char mac[17] = {0};
    int timer = 0;                        // ms until the next service; due below 1
                                          // (kNodeAtRest: no command, served when one comes)
    int retry_count = BINCMD_RETRY_SENDS; // sends left for the current command
    bincmd_cmd_list_t cmd_list;
} bincmd_retry_node_t;

typedef struct bincmd_retry_list {
    std::list<bincmd_retry_node_t> nodes; // devices in the order of their first command
    int node_count() const { return static_cast<int>(nodes.size()); }
} bincmd_retry_list_t;

using node_it = std::list<bincmd_retry_node_t>::iterator;

// The wait of a node whose commands are all done: not counted down, and a new command makes
// the node due at once.
constexpr int kNodeAtRest = INT_MAX;

struct retry_state {
    std::mutex lock;
    std::condition_variable cv; // a node became due, or the thread is to stop
    bincmd_retry_list_t binCmd_Retry_List;
    std::thread thread;
    bool running = false;
    bool stop = false;
    zarn_timer_t timer = -1;
};

// Never destroyed: the handler thread may still run while the process ends.
retry_state &st()
{
    static retry_state *s = new retry_state;
    return *s;
}

// ---- list operations (callers hold the lock) ----

void bincmd_retry_list_init(bincmd_retry_list_t *list)
{
    list->nodes.clear();
}

node_it bincmd_retry_node_get(bincmd_retry_list_t *list, const char *mac)
{
    for (node_it it = list->nodes.begin(); it != list->nodes.end(); ++it)
        if (strcmp(it->mac, mac) == 0)
            return it;
    return list->nodes.end();
}

bincmd_retry_node_t bincmd_retry_node_create(const char *mac)
{
    bincmd_retry_node_t node;
    snprintf(node.mac, sizeof node.mac, "%s", mac);
    ZARN_LOGI("create %s bincmd retry node\n", node.mac);
    return node;
}

// The new node, or the list's end when a node with that id is already there.
node_it bincmd_retry_node_insert(bincmd_retry_list_t *list, bincmd_retry_node_t &&node)
{
    if (bincmd_retry_node_get(list, node.mac) != list->nodes.end()) {
        ZARN_LOGW("the %s device bincmd is existed,insert fail \n", node.mac);
        return list->nodes.end();
    }
    return list->nodes.insert(list->nodes.end(), std::move(node));
}

int bincmd_retry_node_delete(bincmd_retry_list_t *list, const char *mac)
{
    if (list->nodes.empty()) {
        ZARN_LOGW("list is empty\n");
        return -1;
    }
    int index = 0;
    for (node_it it = list->nodes.begin(); it != list->nodes.end(); ++it, ++index) {
        if (strcmp(it->mac, mac) != 0)
            continue;
        list->nodes.erase(it);
        ZARN_LOGI("delete index %d done have %d devices node\n", index, list->node_count());
        return 0;
    }
    return -1;
}

// A copy of cmd becomes the device's last command; the first one on an idle node is current
// and due at once.
int bincmd_cmd_node_insert(bincmd_retry_list_t *list, const char *mac, const char *cmd, bool *due)
{
    if (list == nullptr || mac == nullptr || mac[0] == '\0' || cmd == nullptr) {
        ZARN_LOGW("list or mac or cmd is NULL\n");
        return -1;
    }
    node_it node = bincmd_retry_node_get(list, mac);
    if (node != list->nodes.end()) {
        ZARN_LOGI("insert cmd node in %s,it has %d node now \n", mac, node->cmd_list.node_count());
        const bool was_empty = node->cmd_list.nodes.empty();
        node->cmd_list.nodes.push_back({cmd, FLAG_RES_IDLE});
        if (was_empty) {
            node->retry_count = BINCMD_RETRY_SENDS;
            node->timer = 0;
            *due = true;
        }
        return 0;
    }
    ZARN_LOGI("insert cmd node in %s,it has 0 node now \n", mac);
    node = bincmd_retry_node_insert(list, bincmd_retry_node_create(mac));
    if (node == list->nodes.end())
        return -1;
    node->cmd_list.nodes.push_back({cmd, FLAG_RES_IDLE});
    node->retry_count = BINCMD_RETRY_SENDS;
    node->timer = 0;
    *due = true;
    ZARN_LOGI("insert bincmd[%s] node in new retry list done!\n", mac);
    return 0;
}

// Unlinks the current command; the next one becomes current with fresh sends, due at once.
void bincmd_cmd_node_delete(bincmd_retry_node_t &node)
{
    if (node.cmd_list.nodes.empty())
        return;
    ZARN_LOGI("delete %s device cmd node \n", node.mac);
    node.cmd_list.nodes.pop_front();
    node.timer = 0;
    node.retry_count = BINCMD_RETRY_SENDS;
    ZARN_LOGI("delete done,have %d node \n", node.cmd_list.node_count());
}

int bincmd_cmd_node_clean_safe(bincmd_retry_list_t *list, const char *mac)
{
    node_it node = bincmd_retry_node_get(list, mac);
    if (node == list->nodes.end())
        return 0;
    for (bincmd_cmd_node_t &c : node->cmd_list.nodes)
        c.flag_res = FLAG_RES_IGNORE;
    return 0;
}

bool any_due(const bincmd_retry_list_t &list)
{
    for (const bincmd_retry_node_t &n : list.nodes)
        if (n.timer < 1)
            return true;
    return false;
}

// ---- the record's copy of the current command ----

// Whether the record has had a command buffer made (an empty string that never held one has
// no storage of its own).
bool binCmd_made(const std::string &binCmd)
{
    return !binCmd.empty() || binCmd.capacity() > std::string().capacity();
}

// Copies the current command into the record, where the packet builder reads it. False when the
// record has left the registry meanwhile.
bool record_current_command(const zarn_subdev_ref &dev, const std::string &cmd)
{
    std::string mac;
    size_t made = 0;         // size of a buffer made for the first command, else 0
    size_t too_small = 0;    // size of a buffer that had to grow, else 0
    size_t grown = 0;
    const bool present = product_subdev_with(dev, [&](zarn_subdev_list_t &rec) {
        mac = rec.mac;
        if (!binCmd_made(rec.binCmd)) {
            made = !rec.binParam.empty() ? 4 * rec.binParam.size() : 1024;
            rec.binCmd.reserve(made);
        }
        if (rec.binCmd.capacity() <= cmd.size()) {
            too_small = rec.binCmd.capacity();
            grown = cmd.size() + 256;
            rec.binCmd.reserve(grown);
        }
        rec.binCmd = cmd;
    });
    if (!present)
        return false;
    ZARN_LOGI("%s device send bincmd is %s\n", mac.c_str(), cmd.c_str());
    if (made > 0)
        ZARN_LOGI("%s malloc %d binCmd buffer\n", mac.c_str(), static_cast<int>(made));
    if (grown > 0) {
        ZARN_LOGI("dev_list->binCmd_size %d less than cmd length %d ,expand to %d\n", static_cast<int>(too_small),
                  static_cast<int>(cmd.size()), static_cast<int>(grown));
        ZARN_LOGI("free ev_list->binCmd\n");
    }
    return true;
}

std::string record_binCmd(const zarn_subdev_ref &dev)
{
    std::string text;
    product_subdev_with(dev, [&text](zarn_subdev_list_t &rec) { text = rec.binCmd; });
    return text;
}

// ---- the handler ----

// Serves one due device. False when its node was deleted (the walk then ends).
bool serve(node_it node)
{
    retry_state &s = st();
    bool overflow_dropped = false;
    bool at_rest = false;
    for (;;) {
        std::string mac;
        {
            std::lock_guard<std::mutex> lk(s.lock);
            mac = node->mac;
        }
        // A device that left the registry takes its commands with it, unreported.
        zarn_subdev_ref dev = product_get_subdev_form_host(mac.c_str());
        if (!dev) {
            std::lock_guard<std::mutex> lk(s.lock);
            ZARN_LOGW("%s haven't this device,clear the retry list node:%p\n", mac.c_str(),
                      static_cast<void *>(&*node));
            bincmd_retry_node_delete(&s.binCmd_Retry_List, mac.c_str());
            return false;
        }

        std::unique_lock<std::mutex> lk(s.lock);
        bincmd_cmd_list_t &cmds = node->cmd_list;
        while (!cmds.nodes.empty() && cmds.nodes.front().flag_res == FLAG_RES_IGNORE) {
            ZARN_LOGI("this node is ignore.....\n");
            bincmd_cmd_node_delete(*node);
        }
        if (cmds.nodes.empty()) {
            at_rest = true;
            break;
        }

        const bincmd_res_t flag = cmds.nodes.front().flag_res;
        if (flag == FLAG_RES_SUCCESS || flag == FLAG_RES_FAILURE) {
            lk.unlock();
            ZARN_LOGI("delete at response\n");
            const std::string text = record_binCmd(dev);
            zarn_udp_respone_handle(dev, text.c_str(), flag == FLAG_RES_SUCCESS ? 1 : 2);
            lk.lock();
            bincmd_cmd_node_delete(*node);
            // Served again at once: the next command goes out now, or the node goes with a
            // device the result removed.
            continue;
        }

        if (cmds.node_count() > BINCMD_QUEUE_MAX && !overflow_dropped) {
            // One per service, unreported, until the queue is back to its limit.
            cmds.nodes.pop_front();
            node->retry_count = BINCMD_RETRY_SENDS;
            overflow_dropped = true;
            continue;
        }

        const std::string cmd = cmds.nodes.front().cmd;
        const int sends_left = node->retry_count;
        lk.unlock();
        const bool present = record_current_command(dev, cmd);
        if (sends_left > 0 && present)
            zarn_event_post_dev(EVENT_BIN_CMD, dev);
        lk.lock();
        node->retry_count -= 1;
        if (node->retry_count < 0) {
            lk.unlock();
            ZARN_LOGI("timeout ,delete at retry done\n");
            const std::string text = record_binCmd(dev);
            zarn_udp_respone_handle(dev, text.c_str(), FLAG_RES_TIMEOUT);
            lk.lock();
            bincmd_cmd_node_delete(*node);
            node->retry_count = BINCMD_RETRY_SENDS;
        }
        break;
    }
    zarn_timer_t timer;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        node->timer = at_rest ? kNodeAtRest : BINCMD_RETRY_PERIOD_MS;
        timer = s.timer;
    }
    if (!at_rest && timer >= 0)
        zarn_timer_kick(timer); // the refresh counts the wait down
    return true;
}

void bincmd_retry_handler()
{
    pthread_setname_np(pthread_self(), "bincmd_retry_ha");
    retry_state &s = st();
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(s.lock);
            s.cv.wait(lk, [&s] { return s.stop || any_due(s.binCmd_Retry_List); });
            if (s.stop)
                return;
        }
        bincmd_retry_handler_once();
        // The pause between walks.
        std::unique_lock<std::mutex> lk(s.lock);
        if (s.cv.wait_for(lk, std::chrono::milliseconds(10), [&s] { return s.stop; }))
            return;
    }
}

} // namespace

int bincmd_retry_thread(void)
{
    retry_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    if (s.running)
        return 0;
    bincmd_retry_list_init(&s.binCmd_Retry_List);
    s.timer = zarn_timer_create("bincmd_retry_timer_reflesh", bincmd_retry_timer_reflesh, 100, nullptr,
                                ZARN_TIMER_PERIODIC);
    if (s.timer < 0)
        ZARN_LOGW("bincmd_retry_timer_reflesh timer create fail!\n\n");
    s.stop = false;
    try {
        s.thread = std::thread(bincmd_retry_handler);
    } catch (const std::system_error &e) {
        ZARN_LOGE("bincmd_retry_handler thread create fail: %s\n", e.what());
        // A later call makes its own timer: this one must not keep a slot and keep ticking.
        if (s.timer >= 0)
            zarn_timer_delete(&s.timer);
        return -1;
    }
    s.running = true;
    return 0;
}

int subdev_udp_bincmd_ctrl(const zarn_subdev_ref &dev, const char *cmd)
{
    if (!dev) {
        ZARN_LOGW("subdev is null\n");
        return -1;
    }
    if (cmd == nullptr) {
        ZARN_LOGW("bincmd is null\n");
        return -1;
    }
    char mac[sizeof dev->mac] = {0};
    // The id is read under the registry's lock when the record is registered; a detached
    // record's id no longer changes.
    if (!product_subdev_with(dev, [&mac](zarn_subdev_list_t &rec) { memcpy(mac, rec.mac, sizeof mac); }))
        memcpy(mac, dev->mac, sizeof mac);
    mac[sizeof mac - 1] = '\0';

    retry_state &s = st();
    bool due = false;
    int ret;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        ret = bincmd_cmd_node_insert(&s.binCmd_Retry_List, mac, cmd, &due);
    }
    if (due)
        s.cv.notify_all();
    return ret;
}

int subdev_udp_bincmd_clean(const zarn_subdev_ref &dev)
{
    if (!dev) {
        ZARN_LOGW("subdev is null\n");
        return -1;
    }
    char mac[sizeof dev->mac] = {0};
    if (!product_subdev_with(dev, [&mac](zarn_subdev_list_t &rec) { memcpy(mac, rec.mac, sizeof mac); }))
        memcpy(mac, dev->mac, sizeof mac);
    mac[sizeof mac - 1] = '\0';
    retry_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    return bincmd_cmd_node_clean_safe(&s.binCmd_Retry_List, mac);
}

int bincmd_res_handle(const char *mac, int success)
{
    if (mac == nullptr) {
        ZARN_LOGW("list or mac  is NULL\n");
        return -1;
    }
    retry_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    node_it node = bincmd_retry_node_get(&s.binCmd_Retry_List, mac);
    if (node == s.binCmd_Retry_List.nodes.end() || node->cmd_list.nodes.empty())
        return 0;
    bincmd_cmd_node_t &current = node->cmd_list.nodes.front();
    // A dropped command stays dropped: it is never reported, whatever the device answers.
    if (current.flag_res != FLAG_RES_IGNORE)
        current.flag_res = success ? FLAG_RES_SUCCESS : FLAG_RES_FAILURE;
    return 0;
}

void bincmd_retry_timer_reflesh(void *ctx)
{
    (void)ctx;
    retry_state &s = st();
    bool due = false;
    bool waiting = false;
    zarn_timer_t timer;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        for (bincmd_retry_node_t &n : s.binCmd_Retry_List.nodes) {
            if (n.timer > 0 && n.timer != kNodeAtRest) {
                n.timer -= 100;
                due = due || n.timer < 1;
                waiting = waiting || n.timer > 0;
            }
        }
        timer = s.timer;
    }
    if (due)
        s.cv.notify_all();
    // No wait left to count down: the refresh sleeps until a served command starts one.
    if (!waiting && timer >= 0)
        zarn_timer_idle(timer, 0);
}

void bincmd_retry_handler_once(void)
{
    retry_state &s = st();
    node_it next;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        next = s.binCmd_Retry_List.nodes.begin();
    }
    for (;;) {
        node_it node;
        {
            std::lock_guard<std::mutex> lk(s.lock);
            if (next == s.binCmd_Retry_List.nodes.end())
                return;
            node = next++;
            if (node->timer >= 1)
                continue;
        }
        if (!serve(node))
            return;
    }
}

std::vector<bincmd_retry_view_t> bincmd_retry_list_snapshot(void)
{
    retry_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    std::vector<bincmd_retry_view_t> out;
    for (const bincmd_retry_node_t &n : s.binCmd_Retry_List.nodes) {
        bincmd_retry_view_t v;
        v.mac = n.mac;
        v.timer = n.timer;
        v.retry_count = n.retry_count;
        for (const bincmd_cmd_node_t &c : n.cmd_list.nodes) {
            v.cmds.push_back(c.cmd);
            v.flags.push_back(c.flag_res);
        }
        out.push_back(std::move(v));
    }
    return out;
}

void bincmd_retry_reset_for_test(void)
{
    retry_state &s = st();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        s.stop = true;
        thread = std::move(s.thread);
    }
    s.cv.notify_all();
    if (thread.joinable())
        thread.join();
    if (s.timer >= 0)
        zarn_timer_delete(&s.timer);
    std::lock_guard<std::mutex> lk(s.lock);
    bincmd_retry_list_init(&s.binCmd_Retry_List);
    s.running = false;
    s.stop = false;
}
