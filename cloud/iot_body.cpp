// Request bodies of the IoT API: the common body of "helloIotCloud" and
// "refreshDeviceToken", and "postEvent" with its event objects.  Members
// are added in the order the service expects them.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "cloud/cloud.h"
#include "cloud/iot_internal.h"
#include "device/outlets.h"
#include "device/profile.h"
#include "local/json.h"

namespace {

// Builds into a tree; any failed allocation marks the whole body failed.
struct Builder {
    // Stays true until an add sees a null parent or a null value; each builder checks it once at
    // the end and deletes the whole tree, so one failed allocation anywhere discards the body
    // instead of sending part of it.
    bool ok = true;
    // A null parent (left by an earlier failed object()) or a null value fails the body, and the
    // value is freed here because no tree owns it. The value is returned so nested objects can be
    // filled; a null return makes every later add into it fail as well.
    JsonValue* add(JsonValue* obj, const char* name, JsonValue* v) {
        if (!v || !obj) {
            ok = false;
            json_delete(v);
            return nullptr;
        }
        json_object_add(obj, name, v);
        return v;
    }
    // A null string goes out as an empty string and does not fail the body.
    JsonValue* text(JsonValue* obj, const char* name, const char* s) { return add(obj, name, json_create_string(s ? s : "")); }
    JsonValue* object(JsonValue* obj, const char* name) { return add(obj, name, json_create_object()); }
};

// Key 0 (the device itself) is looked up as ITEM_DEVICE and outlet keys as they stand; a failed
// lookup gives an empty alias, so the body still builds.
void alias_of(int key, char* out, size_t cap) {
    ItemRecord rec;
    if (item_get(key == IOT_KEY_DEVICE ? ITEM_DEVICE : (uint32_t)key, &rec) == 0) snprintf(out, cap, "%s", rec.alias);
    else if (cap) out[0] = '\0';
}

// out must hold 18 bytes: six two-digit upper-case hex pairs, five colons and the terminator, e.g.
// "0A:1B:2C:3D:4E:5F".
void mac_text(char* out) {
    uint8_t mac[6];
    device_mac(mac);
    snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Only two device types have a category; any other type, or null, gives null, and the post body
// then leaves "deviceCategory" out.
const char* category_of(const char* device_type) {
    if (!device_type) return nullptr;
    if (strcmp(device_type, "REZ.ORAZUDOZIROZORU") == 0) return "switch";
    if (strcmp(device_type, "IOT.SMARTBULB") == 0) return "lightBulb";
    return nullptr;
}

// The device's own description (hello/refresh of the device itself, and the
// parent context of an outlet, which adds the parent's token).
void describe_device(Builder& b, JsonValue* o, const IotDevice& dev, bool outlet_form, const char* parent_token) {
    char alias[ITEM_ALIAS_MAX + 4], mac[18];
    alias_of(IOT_KEY_DEVICE, alias, sizeof alias);
    mac_text(mac);
    b.text(o, "deviceModel", profile_model());
    b.text(o, "hardwareId", profile_hw_id());
    b.text(o, "hardwareVersion", profile_hw_ver());
    b.text(o, "softwareVersion", fw_version());
    b.text(o, "oemId", profile_oem_id());
    b.text(o, "deviceAlias", alias);
    b.text(o, "deviceName", profile_device_name());
    b.text(o, "deviceId", dev.id);
    b.text(o, "deviceType", profile_device_type());
    // Only the parent context inside an outlet's hello carries the parent's token; the device's
    // own description and every refresh body leave it out.
    if (outlet_form && parent_token) b.text(o, "deviceToken", parent_token);
    b.text(o, "deviceAddress", mac);
}

}  // namespace

JsonValue* iot_build_common_body(const IotDevice* devs, int index, const char* method, const char* service_token) {
    const IotDevice& dev = devs[index];
    Builder b;
    JsonValue* doc = json_create_object();
    if (!doc) return nullptr;
    // Zeroed so that a buffer left untouched reads as no user, and the "user" object is then left
    // out.
    char user[72] = {0};
    cloud_user_name(user, sizeof user);
    if (user[0]) {
        JsonValue* u = b.object(doc, "user");
        b.text(u, "email", user);
    }
    JsonValue* d = b.object(doc, "device");
    bool hello = strcmp(method, "helloIotCloud") == 0;
    // A negative parent marks the device itself, which is described in full; an outlet gives a
    // short description of itself and nests its parent's full description.
    if (dev.parent < 0) {
        describe_device(b, d, dev, false, nullptr);
    } else {
        char alias[ITEM_ALIAS_MAX + 4];
        alias_of(dev.key, alias, sizeof alias);
        b.text(d, "deviceAlias", alias);
        b.text(d, "deviceType", profile_device_type());
        b.text(d, "deviceId", dev.id);
        b.text(d, "deviceModel", profile_model());
        JsonValue* p = b.object(d, "parentDeviceContext");
        describe_device(b, p, devs[dev.parent], true, hello ? devs[dev.parent].token : nullptr);
    }
    b.text(doc, "method", method);
    b.add(doc, "version", json_create_int(3));
    JsonValue* data = b.object(doc, "data");
    // A refresh sends this device's refresh token; a hello sends the service token only for the
    // device itself, so an outlet's hello carries an empty "data" object.
    if (!hello) b.text(data, "refreshToken", dev.refresh_token);
    else if (dev.parent < 0) b.text(data, "deviceToken", service_token);
    if (!b.ok) {
        json_delete(doc);
        return nullptr;
    }
    return doc;
}

// The caller owns the returned object; null when any allocation failed.
JsonValue* iot_event_json(const IotEvent* ev) {
    Builder b;
    JsonValue* o = json_create_object();
    if (!o) return nullptr;
    b.text(o, "type", "IOT.DEVICE");
    b.text(o, "name", iot_event_name(ev->type));
    JsonValue* data = b.object(o, "data");
    if (ev->type == IOT_EVT_TEMP_OVERHEAT || ev->type == IOT_EVT_TEMP_RECOVER) {
        JsonValue* temp = b.add(data, "temp", json_create_array());
        int count = ev->temps.count;
        // The count comes from the event record and is clamped to 0 .. NTC_MAX_SENSORS before the
        // arrays are indexed.
        if (count < 0) count = 0;
        if (count > NTC_MAX_SENSORS) count = NTC_MAX_SENSORS;
        // One object per sensor. For example, an average of 400 sixteenths gives 400 * 10 / 16 =
        // 250, passed with 1 decimal, i.e. 25.0 degrees.
        for (int i = 0; temp && i < count; i++) {
            JsonValue* t = json_create_object();
            if (!t) {
                b.ok = false;
                break;
            }
            // Appended before it is filled, so the array owns it even if a later add fails, and
            // deleting o frees it.
            json_array_append(temp, t);
            b.add(t, "id", json_create_int(i));
            // The report holds sixteenths of a degree; the service gets
            // degrees Celsius, like the limits next to it.
            b.add(t, "value", json_create_decimal((int32_t)((int64_t)ev->temps.average[i] * 10 / 16), 1));
            b.add(t, "overheat_temp", json_create_int(ev->temps.overheat_c[i]));
            b.add(t, "recover_temp", json_create_int(ev->temps.recover_c[i]));
            b.text(t, "unit", "C");
            b.add(t, "triggered", json_create_int(ev->temps.changed[i]));
        }
    } else if (ev->type >= IOT_EVT_COLOR && ev->type <= IOT_EVT_BRIGHTNESS) {
        // Colour, colour temperature and brightness events all carry these four fields, each set
        // to 0.
        for (const char* n : {"brightness", "hue", "saturation", "temperature"}) b.add(data, n, json_create_int(0));
    }
    // A negative stamp is sent as 0. The 64-bit value goes out as high and low 32-bit halves; e.g.
    // 0x100000005 gives (1, 5).
    uint64_t stamp = ev->stamp_ms < 0 ? 0 : (uint64_t)ev->stamp_ms;
    b.add(o, "timestamp", json_create_uint64((uint32_t)(stamp >> 32), (uint32_t)stamp));
    b.text(o, "source", ev->source);
    if (!b.ok) {
        json_delete(o);
        return nullptr;
    }
    return o;
}

// The events array is attached under "data" but stays the caller's: on failure it is detached
// before the document is deleted, and on success the caller detaches it after printing.
JsonValue* iot_build_post_body(const IotDevice* devs, int index, JsonValue* events, const char* alias_override) {
    const IotDevice& dev = devs[index];
    Builder b;
    JsonValue* doc = json_create_object();
    if (!doc) return nullptr;
    JsonValue* d = b.object(doc, "device");
    char alias[ITEM_ALIAS_MAX + 4];
    // The override is the new alias from a queued alias-change event; it is used instead of the
    // stored alias.
    if (alias_override) snprintf(alias, sizeof alias, "%s", alias_override);
    else alias_of(dev.key, alias, sizeof alias);
    const char* type = profile_device_type();
    const char* category = category_of(type);
    b.text(d, "deviceAlias", alias);
    b.text(d, "deviceType", type);
    b.text(d, "deviceId", dev.id);
    b.text(d, "deviceModel", profile_model());
    b.text(d, "deviceToken", dev.token);
    if (category) b.text(d, "deviceCategory", category);
    if (dev.parent < 0) {
        b.text(d, "hardwareVersion", profile_hw_ver());
    } else {
        const IotDevice& parent = devs[dev.parent];
        char palias[ITEM_ALIAS_MAX + 4];
        alias_of(parent.key, palias, sizeof palias);
        JsonValue* p = b.object(d, "parentDeviceContext");
        b.text(p, "deviceModel", profile_model());
        b.text(p, "deviceAlias", palias);
        b.text(p, "deviceType", type);
        b.text(p, "deviceId", parent.id);
        if (category) b.text(p, "deviceCategory", category);
    }
    // The events stay the post's: the caller detaches "data" again once the
    // body has been printed.
    if (events) json_object_add(doc, "data", events);
    else b.ok = false;
    b.text(doc, "method", "postEvent");
    if (!b.ok) {
        if (events) json_object_detach(doc, "data");
        json_delete(doc);
        return nullptr;
    }
    return doc;
}
