// I2C clients from the device tree (drivers/of/of_i2c.cpp).
#pragma once

struct i2c_bus_adapter;
struct i2c_bus_client;
struct of_node;

extern "C" {
// Makes a client of each child node of the adapter's node.
void of_i2c_register_devices(i2c_bus_adapter *adap);
// The client of a node, with a device reference; null when there is none.
i2c_bus_client *of_find_i2c_device_by_node(of_node *node);
}
