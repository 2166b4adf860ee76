// What the I2C core's files share: dispatching an entry to its adapter,
// the SMBus emulation's two halves, the blocking submission through the
// queue, and the adapter's queue state.
#pragma once

#include <xumel/i2c.h>
#include <xumel/printk.h>

extern "C" {
// Runs a message entry: through the queue when the adapter has the
// non-blocking start, else synchronously under the bus mutex.
void i2c_entry_dispatch(i2c_bus_adapter *adap, i2c_queue_entry *entry);
// Turns an SMBus entry into a message entry with the emulation's finish
// hook; 0, or -EINVAL for what cannot be emulated.
int i2c_smbus_emulate_build(i2c_bus_adapter *adap, i2c_queue_entry *entry);
void i2c_smbus_emulate_finish(i2c_bus_adapter *adap, i2c_queue_entry *entry);
// Queues the entry and waits until it has finished; the outcome in its result.
void i2c_queue_submit_wait(i2c_bus_adapter *adap, i2c_queue_entry *entry);
// The queue, its lock and its timer at registration; the timer stopped and
// freed at removal.
int i2c_adapter_queue_init(i2c_bus_adapter *adap);
// The bus mutex, the queue and the default time-out of a new adapter.
int i2c_adapter_setup(i2c_bus_adapter *adap);
void i2c_adapter_queue_stop(i2c_bus_adapter *adap);
}
