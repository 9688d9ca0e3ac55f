/* The C interface of the Kivo core library (libkivo_ffi.so), the contract between the
 * library and its UI.
 *
 * Calls. Every function of the table has an id (KIVO_FN_*). Its arguments are one CBOR
 * array, the engine handle first for the methods; records are arrays of their fields in
 * order, an absent optional is null, an enumeration is its index. The UI takes an
 * argument buffer from kivo_buffer_alloc (and kivo_buffer_resize), fills `len` of its
 * `cap` bytes and hands it to kivo_call_async or kivo_call_sync, which own it from then
 * on. An answer is the CBOR array [0, value] or [1, KivoError], where a KivoError is
 * [code index, message, retry_after or null]; a function that returns nothing answers
 * [0, null]. A wrong id (the synchronous ids 21, 52 and 56 exist only in kivo_call_sync,
 * all others only in kivo_call_async), an argument buffer that does not decode or a
 * stale handle answers invalidArgument "bad call: ...".
 *
 * Ports. The UI owns its ports and binds one function that copies a message to a port
 * (kivo_bind); it returns false once the port is closed. Asynchronous answers are one
 * message on the call's reply port. The event sink of KIVO_FN_EVENTS gets one message
 * per AppEvent and, when the core lets the sink go, the one-byte message 0xf6 (null).
 * Each of the four key callbacks of KIVO_FN_INIT_ENGINE_PLATFORM_KEYS is a port: an
 * invocation is the message [invocation, argument] (device_key: bool create; sign:
 * SignRequest; wrap and unwrap: bytes), and the core waits for kivo_callback_answer with
 * that invocation and the encoded answer record (DeviceKeyAnswer, SignAnswer,
 * SecretAnswer) in a buffer from kivo_buffer_alloc.
 *
 * Handles. KIVO_FN_INIT_ENGINE_* answer an engine handle, an id held once by the UI;
 * kivo_handle_retain adds a hold and kivo_handle_release drops one; the handle goes with
 * its last hold, and a call naming it then answers "bad call: unknown handle". */
#ifndef KIVO_FFI_H
#define KIVO_FFI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIVO_API __attribute__((visibility("default")))

/* kivo_content_hash returns kivo::schema::content_hash of kivo_schema.hpp, the hash of
 * the function table, the records and the enumerations described there; a UI built from
 * the same schema compares the two. */

#define KIVO_FN_ACCEPT 1
#define KIVO_FN_ACCEPT_INVITE 2
#define KIVO_FN_ADD_CONTACT 3
#define KIVO_FN_CANCEL 4
#define KIVO_FN_CANCEL_INVITE 5
#define KIVO_FN_CANCEL_RECOVERY 6
#define KIVO_FN_CHECK_ACCOUNT_STATUS 7
#define KIVO_FN_CLEAR_PUSH_TOKEN 8
#define KIVO_FN_CONTACTS 9
#define KIVO_FN_CREATE_ALBUM 10
#define KIVO_FN_CREATE_INVITE 11
#define KIVO_FN_DECLINE 12
#define KIVO_FN_DELETE_HISTORY 13
#define KIVO_FN_EVENTS 14
#define KIVO_FN_GUEST_ALLOW 15
#define KIVO_FN_GUEST_DECLINE 16
#define KIVO_FN_GUEST_START 17
#define KIVO_FN_GUEST_STATUS 18
#define KIVO_FN_GUEST_STOP 19
#define KIVO_FN_IDENTITY_STATUS 20
#define KIVO_FN_INFO 21
#define KIVO_FN_INVITES 22
#define KIVO_FN_LEAVE_ALBUM 23
#define KIVO_FN_LOGIN 24
#define KIVO_FN_NETWORK_CHANGED 25
#define KIVO_FN_PAUSE 26
#define KIVO_FN_PAUSE_ALL 27
#define KIVO_FN_PREVIEW_INVITE 28
#define KIVO_FN_RECOVER_USERNAME 29
#define KIVO_FN_RECOVERY_STATUS 30
#define KIVO_FN_REFRESH_CONTACTS 31
#define KIVO_FN_REGISTER 32
#define KIVO_FN_REMOVE_CONTACT 33
#define KIVO_FN_RENAME_ALBUM 34
#define KIVO_FN_RESUME 35
#define KIVO_FN_RESUME_ALL 36
#define KIVO_FN_RETRY 37
#define KIVO_FN_SEND 38
#define KIVO_FN_SEND_AGAIN 39
#define KIVO_FN_SET_ALBUM_MEMBERS 40
#define KIVO_FN_SET_ALBUM_PINNED 41
#define KIVO_FN_SET_METERED 42
#define KIVO_FN_SET_MY_DEVICE 43
#define KIVO_FN_SET_PUSH_TOKEN 44
#define KIVO_FN_SHUTDOWN 45
#define KIVO_FN_SNAPSHOT 46
#define KIVO_FN_TRANSFER_DETAILS 47
#define KIVO_FN_TRANSFERS 48
#define KIVO_FN_WIPE_IDENTITY 49
#define KIVO_FN_CONTACT_LIST_DEFAULT 50
#define KIVO_FN_DEVICE_DESCRIPTOR_DEFAULT 51
#define KIVO_FN_ENGINE_VERSION 52
#define KIVO_FN_INIT_APP 53
#define KIVO_FN_INIT_ENGINE_PLATFORM_KEYS 54
#define KIVO_FN_INIT_ENGINE_SOFTWARE_KEYS 55
#define KIVO_FN_VALIDATE_USERNAME 56
#define KIVO_FN_SET_COMPRESSION 57

typedef int64_t KivoPort;

/* Copies `len` bytes of `message` to the port; false once the port is closed. Called
 * from any thread of the library. */
typedef bool (*KivoPostFn)(KivoPort port, const uint8_t* message, size_t len);

/* A synchronous answer; freed with kivo_answer_free. */
typedef struct KivoAnswer {
  uint8_t* ptr;
  int32_t len;
  int32_t cap;
} KivoAnswer;

KIVO_API uint32_t kivo_content_hash(void);

/* Sets the UI's post function (NULL unbinds it: every post is then refused). */
KIVO_API void kivo_bind(KivoPostFn post);

/* An argument buffer of `cap` bytes (0 < cap), or NULL. */
KIVO_API uint8_t* kivo_buffer_alloc(int32_t cap);
/* The buffer with `cap` bytes, its contents kept up to the smaller size; NULL on failure,
 * the old buffer then still valid. */
KIVO_API uint8_t* kivo_buffer_resize(uint8_t* buffer, int32_t cap);
KIVO_API void kivo_buffer_free(uint8_t* buffer);

/* Runs function `id` and posts its answer to `reply`. Owns `buffer`. */
KIVO_API void kivo_call_async(int32_t id, KivoPort reply, uint8_t* buffer, int32_t len, int32_t cap);
/* Runs function `id` on the calling thread. Owns `buffer`. */
KIVO_API KivoAnswer kivo_call_sync(int32_t id, uint8_t* buffer, int32_t len, int32_t cap);
KIVO_API void kivo_answer_free(KivoAnswer answer);

/* The UI's answer to a key callback's invocation. Owns `buffer`; an answer to an
 * invocation that is no longer waited for is dropped. */
KIVO_API void kivo_callback_answer(uint64_t invocation, uint8_t* buffer, int32_t len, int32_t cap);

/* False for a handle that is not (or no longer) in the table. */
KIVO_API bool kivo_handle_retain(uint64_t handle);
KIVO_API bool kivo_handle_release(uint64_t handle);

/* The process is going away: every running engine is shut down, the ports are unbound
 * and the handles dropped. */
KIVO_API void kivo_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
