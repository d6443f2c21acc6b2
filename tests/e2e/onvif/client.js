// The npm onvif client against the device; one command per run, one JSON line out.
//   probe                         WS-Discovery Probe, the devices found
//   connect HOST PASSWORD         start-up, profiles with stream URIs, device information
//   setdate HOST PASSWORD WSSEC   SetSystemDateAndTime 2030-01-02 03:04:05 UTC (WSSEC 0: HTTP Digest)
//   reboot HOST PASSWORD          GetCapabilities, then SystemReboot at its DeviceIO address
'use strict';
const { Cam, Discovery } = require('onvif');

let printed = false;
const out = (value) => {
  if (!printed) console.log(JSON.stringify(value));
  printed = true;
};
// The client throws from its callbacks on some refusals: that too is an error.
process.on('uncaughtException', (e) => { out({ error: e.message }); process.exit(0); });
const [command, host, password, wssec] = process.argv.slice(2);

function camera(useWSSecurity) {
  return new Cam({ hostname: host, port: 80, username: 'vomut', password, timeout: 8000, autoconnect: false,
    useWSSecurity });
}

if (command === 'probe') {
  const addresses = {};
  Discovery.on('error', () => {});
  Discovery.on('device', (cam, rinfo, xml) => {
    const found = /<wsa:Address>([^<]*)<\/wsa:Address>/.exec(xml);
    addresses[cam.hostname] = found ? found[1] : '';
  });
  Discovery.probe({ timeout: 1500 }, (err, cams) => {
    out({ devices: (cams || []).map((c) => ({ address: addresses[c.hostname], xaddrs: c.xaddrs.map((x) => x.href) })) });
  });
} else if (command === 'connect') {
  const cam = camera(true);
  cam.connect((err) => {
    if (err) return out({ error: err.message });
    const profiles = [];
    let left = cam.profiles.length;
    cam.getDeviceInformation((e, info) => {
      const finish = () => out({ serial: info && info.serialNumber, sources: cam.videoSources ? 1 : 0, profiles });
      if (left === 0) return finish();
      cam.profiles.forEach((p) => {
        cam.getStreamUri({ protocol: 'RTSP', profileToken: p.$.token }, (e2, uri) => {
          const r = p.videoEncoderConfiguration.resolution;
          profiles.push({ token: p.$.token, width: r.width, height: r.height, uri: e2 ? 'error: ' + e2.message : uri.uri });
          if (--left === 0) finish();
        });
      });
    });
  });
} else if (command === 'setdate') {
  const cam = camera(wssec !== '0');
  cam.connect((err) => {
    if (err) return out({ error: err.message });
    cam.setSystemDateAndTime({ dateTimeType: 'Manual', dateTime: new Date(Date.UTC(2030, 0, 2, 3, 4, 5)) },
      (e) => out(e ? { error: e.message } : { ok: true }));
  });
} else if (command === 'reboot') {
  const cam = camera(true);
  cam.connect((err) => {
    if (err) return out({ error: err.message });
    cam.getCapabilities((e) => {
      if (e) return out({ error: e.message });
      cam.systemReboot((e2, message) => out(e2 ? { error: e2.message } : { message, path: cam.uri.deviceIO.path }));
    });
  });
} else {
  out({ error: 'unknown command' });
}
