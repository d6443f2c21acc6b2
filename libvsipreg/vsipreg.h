// The exported interface of libvsipreg, the GB28181 device library.
//
// A handle presents one device channel to one GB28181 platform: create it,
// start it with the platform's address and the device's identity, set the
// registration and keepalive periods, push H.264 access units and G.711 A-law
// frames, and stop and delete it at the end. Functions that take a handle
// return -1 for a handle that is not registered.
//
// Both pushes take their time stamp in 90 kHz ticks: audio and video travel in
// one program stream on one RTP clock. All pushes of one handle must come
// from one thread (or be serialised by the caller).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// A new positive handle (1, 2, 3, ... never reused); -1 when no SIP socket could be opened.
int GB28181_new(void);
// Registers with the platform (proxy_ip dotted IPv4, proxy_port decimal, the
// platform's and the device's SIP identifiers, the digest password) and starts
// the handle's SIP thread. 0, or -1 for texts that do not fit or when the
// REGISTER could not be sent.
int GB28181_start(int handle, const char* proxy_ip, const char* proxy_port, const char* idproxy, const char* id,
                  const char* pwd);
// Set the periods in seconds and return them.
int GB28181_registertime(int handle, int seconds);
int GB28181_heartbeattime(int handle, int seconds);
// One Annex-B access unit; -1 when there is no data.
int GB28181_pushvideo(int handle, const unsigned char* data, int length, unsigned int pts, unsigned int unused);
// One A-law frame; -1 when there is no data.
int GB28181_pushaudio(int handle, const unsigned char* data, int length, unsigned int pts, unsigned int unused);
// Ends the SIP thread and un-registers; -1 when the handle was never started.
int GB28181_stop(int handle);
int GB28181_delete(int handle);
// 1 while the registration is fresh, else 0.
int GB28181_getstate(int handle);
// Writes "v:1.0" into a buffer of at least 6 bytes.
int GB28181_version(char* buffer);

// printf templates of the Keepalive and Catalog bodies, and the User-Agent text.
extern const char* GB28181_Keepalive;
extern const char* GB28181_Catalog;
extern const char* sipc_user_agent;

#ifdef __cplusplus
}
#endif
