// I2C: adapters (bus controllers), clients (one chip at one address) and
// chip drivers on the bus "i2c" (drivers/i2c/i2c-core.cpp); message
// transfers and SMBus transactions with their emulation over messages
// (drivers/i2c/i2c-smbus.cpp); the non-blocking operation queue
// (drivers/i2c/i2c-nb.cpp).
#pragma once

#include <xumel/completion.h>
#include <xumel/device.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/types.h>

struct module;
struct i2c_bus_adapter;

// One message of a transfer.
struct i2c_transfer_msg {
    u16 addr;
    u16 flags;
    u16 len;
    u8 *buf;
};
enum : u16 {
    I2C_M_RD = 0x0001,
    I2C_M_TEN = 0x0010,
    I2C_M_RECV_LEN = 0x0400, // the first byte received extends the length
};

#define I2C_SMBUS_BLOCK_MAX 32
// A byte, a word (least significant byte first on the wire), or a block
// whose first byte counts the data bytes after it.
union i2c_smbus_payload {
    u8 byte;
    u16 word;
    u8 block[I2C_SMBUS_BLOCK_MAX + 2];
};

enum : u8 { I2C_SMBUS_WRITE = 0, I2C_SMBUS_READ = 1 };
enum : int {
    I2C_SMBUS_QUICK = 0,
    I2C_SMBUS_BYTE = 1,
    I2C_SMBUS_BYTE_DATA = 2,
    I2C_SMBUS_WORD_DATA = 3,
    I2C_SMBUS_PROC_CALL = 4,
    I2C_SMBUS_BLOCK_DATA = 5,
    I2C_SMBUS_I2C_BLOCK_BROKEN = 6,
    I2C_SMBUS_BLOCK_PROC_CALL = 7,
    I2C_SMBUS_I2C_BLOCK_DATA = 8,
};

// Capability bits of an adapter.
enum : u32 {
    I2C_FUNC_I2C = 0x00000001,
    I2C_FUNC_10BIT_ADDR = 0x00000002,
    I2C_FUNC_SMBUS_PEC = 0x00000008,
    I2C_FUNC_SMBUS_QUICK = 0x00010000,
    I2C_FUNC_SMBUS_READ_BYTE = 0x00020000,
    I2C_FUNC_SMBUS_WRITE_BYTE = 0x00040000,
    I2C_FUNC_SMBUS_READ_BYTE_DATA = 0x00080000,
    I2C_FUNC_SMBUS_WRITE_BYTE_DATA = 0x00100000,
    I2C_FUNC_SMBUS_READ_WORD_DATA = 0x00200000,
    I2C_FUNC_SMBUS_WRITE_WORD_DATA = 0x00400000,
    I2C_FUNC_SMBUS_PROC_CALL = 0x00800000,
    I2C_FUNC_SMBUS_READ_BLOCK_DATA = 0x01000000,
    I2C_FUNC_SMBUS_WRITE_BLOCK_DATA = 0x02000000,
    I2C_FUNC_SMBUS_READ_I2C_BLOCK = 0x04000000,
    I2C_FUNC_SMBUS_WRITE_I2C_BLOCK = 0x08000000,
};
// Everything the emulation over plain messages provides.
#define I2C_FUNC_SMBUS_EMUL 0x0eff0008u

// Client flags.
enum : u16 {
    I2C_CLIENT_PEC = 0x0004,
    I2C_CLIENT_TEN = 0x0010,
    I2C_CLIENT_WAKE = 0x0080,
};

// One queued operation (a message transfer or an SMBus transaction).
struct i2c_queue_entry;
typedef void (*i2c_entry_callback)(i2c_queue_entry *entry);
typedef void (*i2c_entry_finish)(i2c_bus_adapter *adap, i2c_queue_entry *entry);

enum : u32 { I2C_ENTRY_MSG = 0, I2C_ENTRY_SMBUS = 1 };
enum : u8 { I2C_ENTRY_QUEUED = 0, I2C_ENTRY_STARTED = 1, I2C_ENTRY_DONE = 2 };

struct i2c_queue_entry {
    s32 result;
    u32 kind;
    i2c_entry_callback complete;
    void *context;
    i2c_transfer_msg *msgs;
    int num;
    u16 addr;
    u16 flags;
    u8 read_write;
    u8 command;
    int protocol;
    i2c_smbus_payload *data;
    u32 poll_interval_us;
    unsigned long adap_data[2]; // the adapter driver's; the core clears [1]
    completion *start_waiter;
    u8 use_timer;
    u8 state;
    u8 use_pec;
    u8 partial_pec;
    i2c_entry_finish finish;
    list_head link;
    int refs;
    // The emulation's messages and buffers.
    u8 buf0[I2C_SMBUS_BLOCK_MAX + 3];
    u8 buf1[I2C_SMBUS_BLOCK_MAX + 2];
    i2c_transfer_msg emul_msgs[2];
};

// The poll timer of an adapter's queue.
struct i2c_queue_timer {
    spinlock_t lock;
    u8 stopped;
    u8 pending;
    timer_list timer;
    u32 interval_us; // what the next poll reports
    i2c_bus_adapter *adap;
};

// An adapter driver's operations; every slot but functionality may be
// empty, and one that fills poll fills nb_i2c_start.
struct i2c_bus_algo {
    int (*master_xfer)(i2c_bus_adapter *adap, i2c_transfer_msg *msgs, int num);
    int (*smbus_xfer)(i2c_bus_adapter *adap, u16 addr, unsigned short flags, char read_write,
                      u8 command, int protocol, i2c_smbus_payload *data);
    int (*nb_i2c_start)(i2c_bus_adapter *adap, i2c_queue_entry *entry);
    int (*nb_smbus_start)(i2c_bus_adapter *adap, i2c_queue_entry *entry);
    void (*poll)(i2c_bus_adapter *adap, i2c_queue_entry *entry, u32 elapsed_us);
    u32 (*functionality)(i2c_bus_adapter *adap);
};

// Detection classes.
enum : unsigned { I2C_CLASS_HWMON = 0x01, I2C_CLASS_SPD = 0x80 };

struct i2c_bus_adapter {
    module *owner;
    unsigned int class_;
    const i2c_bus_algo *algo;
    mutex bus_lock;
    list_head queue; // oldest first
    spinlock_t q_lock;
    i2c_queue_timer *timer;
    int timeout; // jiffies
    int retries;
    device dev;
    int nr;
    char name[48];
    completion dev_released;
};

#define I2C_NAME_SIZE 20

struct i2c_bus_client {
    unsigned short flags;
    unsigned short addr;
    char name[I2C_NAME_SIZE];
    i2c_bus_adapter *adapter;
    struct i2c_chip_driver *driver;
    device dev;
    int irq;
    list_head detected;
};

static inline i2c_bus_client *to_i2c_client(device *dev) {
    return container_of(dev, i2c_bus_client, dev);
}
static inline void *i2c_get_clientdata(const i2c_bus_client *c) { return dev_get_drvdata(&c->dev); }
static inline void i2c_set_clientdata(i2c_bus_client *c, void *data) { dev_set_drvdata(&c->dev, data); }
static inline i2c_bus_adapter *to_i2c_adapter(device *dev) {
    return container_of(dev, i2c_bus_adapter, dev);
}
static inline void *i2c_get_adapdata(const i2c_bus_adapter *a) { return dev_get_drvdata(&a->dev); }
static inline void i2c_set_adapdata(i2c_bus_adapter *a, void *data) { dev_set_drvdata(&a->dev, data); }

// One chip type a driver serves; the table ends with an empty name.
struct i2c_chip_id {
    char name[I2C_NAME_SIZE];
    unsigned long driver_data;
};

// Addresses that detection tries: lists of 16-bit values, each ended by
// I2C_CLIENT_END; pairs are (bus, address), bus I2C_ANY_BUS for any.
#define I2C_CLIENT_END 0xfffeu
#define I2C_ANY_BUS 0xffffu
struct i2c_probe_lists {
    const unsigned short *normal_i2c;
    const unsigned short *probe;
    const unsigned short *ignore;
    const unsigned short *const *forces; // null-ended, one list per chip kind
};

// What a new client is made from.
struct i2c_client_info {
    char type[I2C_NAME_SIZE];
    unsigned short flags;
    unsigned short addr;
    void *platform_data;
    device_arch_data *archdata;
    of_node *of_node;
    int irq;
};

// A static board record for a bus that is not registered yet.
struct i2c_board_entry {
    list_head list;
    int busnum;
    i2c_client_info board_info;
};

struct i2c_chip_driver {
    unsigned int class_;
    int (*attach_adapter)(i2c_bus_adapter *adap);
    int (*detach_adapter)(i2c_bus_adapter *adap);
    int (*probe)(i2c_bus_client *client, const i2c_chip_id *id);
    int (*remove)(i2c_bus_client *client);
    void (*shutdown)(i2c_bus_client *client);
    int (*suspend)(i2c_bus_client *client, pm_message_t mesg);
    int (*resume)(i2c_bus_client *client);
    int (*command)(i2c_bus_client *client, unsigned int cmd, void *arg);
    device_driver driver;
    const i2c_chip_id *id_table;
    int (*detect)(i2c_bus_client *client, int kind, i2c_client_info *info);
    const i2c_probe_lists *address_data;
    list_head clients;
};

static inline i2c_chip_driver *to_i2c_driver(device_driver *drv) {
    return container_of(drv, i2c_chip_driver, driver);
}

extern "C" {
extern bus_type i2c_bus_type;
extern const device_type i2c_adapter_type;
extern const device_type i2c_client_devtype;

// Adapters and their bus numbers.
int i2c_add_adapter(i2c_bus_adapter *adap);
int i2c_add_numbered_adapter(i2c_bus_adapter *adap);
int i2c_del_adapter(i2c_bus_adapter *adap);
i2c_bus_adapter *i2c_get_adapter(int nr);
void i2c_put_adapter(i2c_bus_adapter *adap);

// Clients.
i2c_bus_client *i2c_new_device(i2c_bus_adapter *adap, const i2c_client_info *info);
i2c_bus_client *i2c_new_probed_device(i2c_bus_adapter *adap, i2c_client_info *info,
                                      const unsigned short *addr_list);
i2c_bus_client *i2c_new_dummy(i2c_bus_adapter *adap, u16 address);
void i2c_unregister_device(i2c_bus_client *client);
i2c_bus_client *i2c_verify_client(device *dev);
i2c_bus_client *i2c_use_client(i2c_bus_client *client);
void i2c_release_client(i2c_bus_client *client);
void i2c_clients_command(i2c_bus_adapter *adap, unsigned int cmd, void *arg);

// Drivers.
int i2c_register_driver(module *owner, i2c_chip_driver *driver);
void i2c_del_driver(i2c_chip_driver *driver);

// Board set-up: records of clients on buses not registered yet.
int i2c_board_info_register(int busnum, const i2c_client_info *info, unsigned int n);

// Transfers; negative error numbers on failure.
int i2c_transfer(i2c_bus_adapter *adap, i2c_transfer_msg *msgs, int num);
int i2c_master_send(i2c_bus_client *client, const char *buf, int count);
int i2c_master_recv(i2c_bus_client *client, char *buf, int count);
int i2c_smbus_xfer(i2c_bus_adapter *adap, u16 addr, unsigned short flags, char read_write,
                   u8 command, int protocol, i2c_smbus_payload *data);
s32 i2c_smbus_read_byte(i2c_bus_client *client);
s32 i2c_smbus_write_byte(i2c_bus_client *client, u8 value);
s32 i2c_smbus_read_byte_data(i2c_bus_client *client, u8 command);
s32 i2c_smbus_write_byte_data(i2c_bus_client *client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(i2c_bus_client *client, u8 command);
s32 i2c_smbus_write_word_data(i2c_bus_client *client, u8 command, u16 value);
s32 i2c_smbus_process_call(i2c_bus_client *client, u8 command, u16 value);
s32 i2c_smbus_read_block_data(i2c_bus_client *client, u8 command, u8 *values);
s32 i2c_smbus_write_block_data(i2c_bus_client *client, u8 command, u8 length, const u8 *values);
s32 i2c_smbus_read_i2c_block_data(i2c_bus_client *client, u8 command, u8 length, u8 *values);
s32 i2c_smbus_write_i2c_block_data(i2c_bus_client *client, u8 command, u8 length,
                                   const u8 *values);
u8 i2c_smbus_pec_calc(u8 crc, const i2c_transfer_msg *msg);

// The non-blocking queue.
int i2c_non_blocking_op(i2c_bus_client *client, i2c_queue_entry *entry);
void i2c_op_done(i2c_bus_adapter *adap, i2c_queue_entry *entry);
void i2c_entry_put(i2c_bus_adapter *adap, i2c_queue_entry *entry);
void i2c_poll(i2c_bus_client *client, u32 elapsed_us);
}

static inline u32 i2c_get_functionality(i2c_bus_adapter *adap) {
    return adap->algo->functionality(adap);
}
static inline bool i2c_check_functionality(i2c_bus_adapter *adap, u32 func) {
    return (i2c_get_functionality(adap) & func) == func;
}

// The SoC controller's transfer routine (drivers/i2c/busses/i2c-mpc.cpp).
extern "C" int mpc_i2c_transfer(i2c_bus_adapter *adap, i2c_transfer_msg *msgs, int num);
