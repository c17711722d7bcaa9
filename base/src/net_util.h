// Small questions about the machine's network state: the kernel's route, ARP and TCP tables,
// the interface list, and the public address as an echo service sees it.
#pragma once

#include <list>
#include <set>
#include <string>

namespace base {

// Which end of a TCP socket a port belongs to.
enum inode_port { LOCAL_PORT = 0, REMOTE_PORT = 1 };

std::string get_default_interface();
std::string get_ip_from_interface(const std::string& name);
std::string get_interface_from_ip(const std::string& ip);
unsigned int ip_to_uint(const char* ip);
std::string get_public_ip();
std::string get_mac_from_interface(const std::string& name);
std::string get_mac_from_ip(const std::string& ip);
bool get_default_gateway_ip_list(std::list<std::string>* list);
bool get_default_gateway_mac_list(std::list<std::string>* list);
bool get_default_gateway_interface_list(std::set<std::string>* set);
int get_port_from_address(const std::string& address, int base, char separator);
bool get_inode_from_port(int port, std::string* inode, inode_port end);
bool find_inode_in_fd(const std::string& inode, const std::string& fd_dir);
int get_pid_from_port(int port, inode_port end);

}  // namespace base
