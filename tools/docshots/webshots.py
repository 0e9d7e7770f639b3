#!/usr/bin/python3
"""Shoots the web view's pages for the manual in headless Chromium (Debian chromium and
chromium-driver, python3-selenium), from a station that runs with --web and a user.

    webshots.py URL USER OUT [CHROMIUM CHROMEDRIVER]   (the password on standard input)

Writes OUT/web-site.png, OUT/web-borehole.png (NORTH-2 · P001 of the demonstration site) and
OUT/web-alarms.png.
"""
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def main():
    url, user, out = sys.argv[1], sys.argv[2], sys.argv[3]
    chromium = sys.argv[4] if len(sys.argv) > 4 else "/usr/bin/chromium"
    driver = sys.argv[5] if len(sys.argv) > 5 else "/usr/bin/chromedriver"
    password = sys.stdin.readline().rstrip("\n")
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900", "--hide-scrollbars"):
        options.add_argument(argument)
    options.binary_location = chromium
    b = webdriver.Chrome(service=Service(driver), options=options)
    try:
        b.get(url + "/login")
        b.find_element(By.ID, "user").send_keys(user)
        b.find_element(By.ID, "password").send_keys(password)
        b.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
        WebDriverWait(b, 20).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#dtus tr"))
        time.sleep(1)
        b.save_screenshot(os.path.join(out, "web-site.png"))
        b.get(url + "/borehole/NORTH-2/P001")
        WebDriverWait(b, 20).until(lambda d: d.execute_script("return !!window.kelvorDrawn"))
        WebDriverWait(b, 20).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#rates tr"))
        time.sleep(1)
        b.set_window_size(1280, 1500)
        b.save_screenshot(os.path.join(out, "web-borehole.png"))
        b.set_window_size(1280, 900)
        b.get(url + "/alarms")
        WebDriverWait(b, 20).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#groups tr.group"))
        for button in b.find_elements(By.CSS_SELECTOR, "#groups tr.group button")[:1]:
            button.click()
        time.sleep(1)
        b.save_screenshot(os.path.join(out, "web-alarms.png"))
    finally:
        b.quit()
    for name in ("web-site.png", "web-borehole.png", "web-alarms.png"):
        print("wrote", os.path.join(out, name))


if __name__ == "__main__":
    main()
