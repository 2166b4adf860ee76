# The device model from user space, with the in-kernel side of the
# firmware requests the program answers.
xumel_user_program(drivers/base/devices_test)
xumel_user_test(user_drivers_base PROGRAMS drivers/base/devices_test)
