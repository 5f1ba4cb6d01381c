#!/usr/bin/env python3
"""Writes the canned Modrinth modpacks of the browser suite into this folder.

"Dravik Test Modpack" (MoDpAcK1): one version whose .mrpack lists the canned
Dravik Test Mod jar, with the jar's own address and hashes; the version's
file carries the .mrpack's hashes, so the panel installs it as it would a
real one. "Dravik Broken Modpack" (BrOkEnMp): one version whose .mrpack is
missing from the CDN, so its install fails after the instance was created.

python3's standard library only; every entry carries the date 1980-01-01,
so two runs give the same bytes. Run it again after changing the mod jar.
"""
import hashlib
import io
import json
import os
import zipfile

ROOT = os.path.dirname(os.path.abspath(__file__))
CDN = 'https://cdn.modrinth.com/data'
GAME_VERSION = '1.21.4'
MOD_PATH = 'DrAvTeSt/versions/VeRsIoN1/dravik-test-mod-1.0.0.jar'
PACK = {'id': 'MoDpAcK1', 'version': 'MpVeR001', 'slug': 'dravik-test-modpack', 'title': 'Dravik Test Modpack',
        'description': 'A small Fabric modpack for tests', 'file': 'dravik-test-modpack-1.0.mrpack'}
BROKEN = {'id': 'BrOkEnMp', 'version': 'BmVeR001', 'slug': 'dravik-broken-modpack', 'title': 'Dravik Broken Modpack',
          'description': 'A modpack whose archive is gone', 'file': 'dravik-broken-modpack-1.0.mrpack'}


def hashes(data):
    return {'sha1': hashlib.sha1(data).hexdigest(), 'sha512': hashlib.sha512(data).hexdigest()}


def write(relative, data):
    path = os.path.join(ROOT, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as out:
        out.write(data)


def json_bytes(value):
    return (json.dumps(value, indent=2) + '\n').encode()


def mrpack():
    with open(os.path.join(ROOT, 'cdn.modrinth.com', 'data', MOD_PATH), 'rb') as jar:
        mod = jar.read()
    index = {
        'formatVersion': 1, 'game': 'minecraft', 'versionId': '1.0', 'name': PACK['title'],
        'files': [{
            'path': 'mods/' + os.path.basename(MOD_PATH), 'hashes': hashes(mod),
            'env': {'client': 'required', 'server': 'required'}, 'downloads': [f'{CDN}/{MOD_PATH}'], 'fileSize': len(mod),
        }],
        'dependencies': {'minecraft': GAME_VERSION, 'fabric-loader': '0.16.14'},
    }
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(zipfile.ZipInfo('modrinth.index.json', (1980, 1, 1, 0, 0, 0)), json.dumps(index, indent=2))
    return buffer.getvalue()


def project(pack, archive):
    write(f"api.modrinth.com/v2/project/{pack['id']}/index.json", json_bytes({
        'id': pack['id'], 'slug': pack['slug'], 'title': pack['title'], 'description': pack['description'],
        'client_side': 'required', 'server_side': 'required', 'project_type': 'modpack', 'author': 'dravik',
        'downloads': 5, 'icon_url': '', 'versions': [pack['version']], 'game_versions': [GAME_VERSION], 'loaders': ['fabric'],
    }))
    write(f"api.modrinth.com/v2/project/{pack['id']}/version", json_bytes([{
        'id': pack['version'], 'project_id': pack['id'], 'name': pack['title'] + ' 1.0', 'version_number': '1.0',
        'changelog': '', 'url': '', 'game_versions': [GAME_VERSION], 'loaders': ['fabric'], 'version_type': 'release',
        'files': [{
            'hashes': hashes(archive), 'url': f"{CDN}/{pack['id']}/versions/{pack['version']}/{pack['file']}",
            'filename': pack['file'], 'primary': True, 'size': len(archive),
        }],
        'dependencies': [],
    }]))


def main():
    archive = mrpack()
    write(f"cdn.modrinth.com/data/{PACK['id']}/versions/{PACK['version']}/{PACK['file']}", archive)
    project(PACK, archive)
    # Listed with the hashes an archive would have, but never served.
    project(BROKEN, b'gone')


if __name__ == '__main__':
    main()
