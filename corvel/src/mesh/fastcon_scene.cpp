// The scene-lock state is touched by the worker (the lock topics) and by the handle thread (the
// pump calls fastcon_scene_lock_send when its retry ring empties), so it sits under one lock.
#include "mesh/fastcon_scene.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_event.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_log.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_publish.h"

#include "zarn_json.h"
#include "zarn_log.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

struct lock_state {
    std::mutex lock;
    int scene_lock_one = 0;
    int scene_lock_two = 0;
    int last_first = 0; // the first value of the previous fastcon_scene_lock_send
};

lock_state &locks()
{
    static lock_state s;
    return s;
}

} // namespace

int fastcon_scene_delete_handle(const char *, const char *)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int fastcon_scene_set_handle(const char *, const char *)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int fastcon_scene_deleteb_handle(const char *, const char *)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int fastcon_scene_bind_handle(const char *, const char *)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int fastcon_scene_unbind_handle(const char *, const char *)
{
    ZARN_LOGI("[placeholder] %s\n", __func__);
    return 0;
}

int fastcon_scene_ctrl_handle(const char *, const char *package)
{
    FA_LOG("recive cmd event: %s\n\r", package != nullptr ? package : "");
    zarn_json_ptr inner(fastcon_event_pack_get(package));
    int scene = 0;
    if (!inner || !zarn_cJSON_Get_Int(inner.get(), "subSceneID", &scene) || scene < 1 || scene > 65535)
        return -1;
    at_scene_ctrl_msg_add_queue(static_cast<unsigned>(scene));
    scene_vexa2_status = static_cast<unsigned>(scene);
    utimer_arm(fastcon_tm_1s().Scene_Status_Flag_Time, 1);
    fastcon_vexa2_sceneid_send(static_cast<uint32_t>(scene));
    return 0;
}

int fastcon_scene_lock_handle(const char *, const char *package)
{
    FA_LOG("recive scene lock cmd event: %s\n\r", package != nullptr ? package : "");
    for (const std::string &p : fastcon_event_packages(package)) {
        zarn_json_ptr inner(fastcon_event_pack_get(p.c_str()));
        const cJSON *plain = inner ? cJSON_GetObjectItem(inner.get(), "plaintext") : nullptr;
        const cJSON *cols = cJSON_GetObjectItem(plain, "cols");
        const cJSON *dat = cJSON_GetObjectItem(plain, "dat");
        if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat))
            continue;
        for (int i = 0; i < cJSON_GetArraySize(cols); ++i) {
            const cJSON *name = cJSON_GetArrayItem(cols, i);
            const cJSON *value = cJSON_GetArrayItem(dat, i);
            if (!cJSON_IsString(name) || strcmp(name->valuestring, "scenelock") != 0)
                continue;
            const int v = cJSON_IsNumber(value) ? value->valueint : 0;
            int two;
            {
                std::lock_guard<std::mutex> lk(locks().lock);
                locks().scene_lock_one = v;
                two = locks().scene_lock_two;
            }
            if (v == 1)
                fastcon_scene_lock_send(1, two);
        }
    }
    return 0;
}

int fastcon_scene2_lock_handle(const char *, const char *package)
{
    FA_LOG("recive scene lock2 cmd event: %s\n\r", package != nullptr ? package : "");
    for (const std::string &p : fastcon_event_packages(package)) {
        zarn_json_ptr inner(fastcon_event_pack_get(p.c_str()));
        if (!inner)
            continue;
        const int v = cJSON_IsNumber(inner.get()) ? inner->valueint : 0;
        int one;
        {
            std::lock_guard<std::mutex> lk(locks().lock);
            locks().scene_lock_two = v;
            one = locks().scene_lock_one;
        }
        if (v == 0)
            fastcon_scene_lock_send(one, 0);
    }
    return 0;
}

int fastcon_scene_lock_send(int first, int second)
{
    bool unlock;
    {
        std::lock_guard<std::mutex> lk(locks().lock);
        unlock = first == 0 && second == 0 && locks().last_first != 0;
        locks().last_first = first;
    }
    if (unlock)
        return fastcon_scene_unlock_publish();
    zarn_log_raw("[FASTCON]SCENE_LOCK is lock!\n");
    return 0;
}

int fastcon_scene_lock_two_get(void)
{
    std::lock_guard<std::mutex> lk(locks().lock);
    return locks().scene_lock_two;
}

void fastcon_scene_reset(void)
{
    std::lock_guard<std::mutex> lk(locks().lock);
    locks().scene_lock_one = 0;
    locks().scene_lock_two = 0;
    locks().last_first = 0;
}
